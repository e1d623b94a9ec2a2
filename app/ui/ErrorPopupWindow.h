// The two-button error popup: a message of several lines, OK and Cancel.
// OK ends the session with 1; Cancel ends it with 0 and then tells the
// delegate, which ends the program. The close control and Escape end the
// session with 0 and leave the program running.
#pragma once

#include <memory>

#include "ZKPopupWindowController.h"

namespace Ui {
class ErrorPopupWindow;
}
class QLabel;
class QPushButton;

class ErrorPopupWindowDelegate {
public:
    virtual ~ErrorPopupWindowDelegate() = default;
    virtual void windowWillClose() = 0;
};

class ErrorPopupWindow : public ZKPopupWindowController {
    Q_OBJECT
public:
    explicit ErrorPopupWindow(QWidget* parent = nullptr);
    ~ErrorPopupWindow() override;

    QLabel* labelContents() const;
    QPushButton* buttonCancel() const;
    QPushButton* buttonConfirm() const;

    ErrorPopupWindowDelegate* delegate() const { return delegate_; }
    void setDelegate(ErrorPopupWindowDelegate* delegate) { delegate_ = delegate; }

    // Sizes both buttons to their titles around the middle of the window:
    // Cancel's right edge 1 point right of the middle, OK from the middle + 0.5.
    void layoutButtons();

public slots:
    void actionCancel();
    void actionConfirm();

protected:
    void windowDidLoad() override;

private:
    std::unique_ptr<Ui::ErrorPopupWindow> ui_;
    ErrorPopupWindowDelegate* delegate_ = nullptr;  // not owned
};
