// The preferences window: the user-interface language. Applying another
// language stores it for the next launch only, starts a new instance and
// ends this one; the same language or Close just end the session.
#pragma once

#include <memory>

#include "ZKPopupWindowController.h"

namespace Ui {
class PreferencesWindow;
}
class QComboBox;
class QLabel;
class QPushButton;

class PreferencesWindow : public ZKPopupWindowController {
    Q_OBJECT
public:
    explicit PreferencesWindow(QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    QLabel* languageLabel() const;
    QComboBox* languageComboBox() const;
    QPushButton* confirmBtn() const;
    QPushButton* cancelBtn() const;
    QLabel* guidContents() const;

public slots:
    void actionEnterConfirm();
    void actionCancel();

protected:
    void windowDidLoad() override;

private:
    std::unique_ptr<Ui::PreferencesWindow> ui_;
};
