/*
 * Controls the two-button error popup: the constructor connects Cancel and OK to their slots, and
 * once the window has loaded it takes the application's window colour and places the buttons.
 * Cancel closes the session and then notifies the delegate if one is set; OK only closes.
 */
#include "ErrorPopupWindow.h"

#include <QApplication>
#include <QPalette>

#include <cmath>

#include "ui_ErrorPopupWindow.h"

ErrorPopupWindow::ErrorPopupWindow(QWidget* parent) : ZKPopupWindowController(parent), ui_(new Ui::ErrorPopupWindow)
{
    ui_->setupUi(this);
    connect(ui_->buttonCancel, &QPushButton::clicked, this, &ErrorPopupWindow::actionCancel);
    connect(ui_->buttonConfirm, &QPushButton::clicked, this, &ErrorPopupWindow::actionConfirm);
}

ErrorPopupWindow::~ErrorPopupWindow() = default;

QLabel* ErrorPopupWindow::labelContents() const { return ui_->labelContents; }
QPushButton* ErrorPopupWindow::buttonCancel() const { return ui_->buttonCancel; }
QPushButton* ErrorPopupWindow::buttonConfirm() const { return ui_->buttonConfirm; }

void ErrorPopupWindow::windowDidLoad()
{
    ZKPopupWindowController::windowDidLoad();
    QPalette windowPalette = palette();
    // Only the Window role is replaced, by the application palette's colour; the popup keeps its
    // other colours.
    windowPalette.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
    setPalette(windowPalette);
    layoutButtons();
}

void ErrorPopupWindow::layoutButtons()
{
    const double middle = width() * 0.5;
    for (QPushButton* button : {ui_->buttonCancel, ui_->buttonConfirm}) {
        // Each button grows to its title but never below 91 points wide.
        const int fitted = std::max(button->sizeHint().width(), 91);
        button->resize(fitted, button->height());
    }
    // With a window width of 400 and a 91-wide Cancel, middle is 200, so Cancel sits at
    // lround(110) = 110 and ends at 201, and OK starts at lround(200.5) = 201.
    ui_->buttonCancel->move(static_cast<int>(std::lround(middle - ui_->buttonCancel->width() + 1.0)),
                            ui_->buttonCancel->y());
    ui_->buttonConfirm->move(static_cast<int>(std::lround(middle + 0.5)), ui_->buttonConfirm->y());
}

void ErrorPopupWindow::actionCancel()
{
    // The session is closed before the delegate hears of it.
    closeWindowWithCancel();
    if (delegate_)
        delegate_->windowWillClose();
}

void ErrorPopupWindow::actionConfirm() { closeWindowWithConfirm(); }
