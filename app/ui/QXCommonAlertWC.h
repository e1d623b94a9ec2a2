// The one-button alert: a title line, a content text and a confirm button.
// Its texts are plain properties, set before the window loads; confirming
// ends the session with 1 and tells the delegate, closing ends it with 0.
#pragma once

#include <QPixmap>
#include <QString>

#include <memory>

#include "ZKPopupWindowController.h"

namespace Ui {
class QXCommonAlertWC;
}
class QLabel;
class QPushButton;

class QXCommonAlertWCDelegate {
public:
    virtual ~QXCommonAlertWCDelegate() = default;
    virtual void actionAlertWindowConfirm() = 0;
};

class QXCommonAlertWC : public ZKPopupWindowController {
    Q_OBJECT
public:
    explicit QXCommonAlertWC(QWidget* parent = nullptr);
    ~QXCommonAlertWC() override;

    QLabel* iconImageView() const;
    QLabel* mainContentLabel() const;
    QPushButton* confirmBtn() const;
    QLabel* titleContentLabel() const;

    QXCommonAlertWCDelegate* delegate() const { return delegate_; }
    void setDelegate(QXCommonAlertWCDelegate* delegate) { delegate_ = delegate; }
    QPixmap alertIconImage;
    QString alertTitle;
    QString alertContent;
    QString buttonContent;

    void setUIWindow();
    void setLocalization();

public slots:
    void actionConfirm();

protected:
    void awakeFromNib() override;
    void windowDidLoad() override;

private:
    std::unique_ptr<Ui::QXCommonAlertWC> ui_;
    QXCommonAlertWCDelegate* delegate_ = nullptr;  // not owned: the main window outlives every alert
};
