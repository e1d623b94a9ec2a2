/*
 * Builds the one-button alert from its public text properties. windowDidLoad styles the
 * background, title, content and button, then sets the button text, so alertTitle, alertContent
 * and buttonContent must be assigned before the window loads. Confirming hides the window,
 * finishes it with 1 and then notifies the delegate, if one is set.
 */
#include "QXCommonAlertWC.h"

#include <QPalette>

#include "UiSupport.h"
#include "ui_QXCommonAlertWC.h"

QXCommonAlertWC::QXCommonAlertWC(QWidget* parent) : ZKPopupWindowController(parent), ui_(new Ui::QXCommonAlertWC)
{
    ui_->setupUi(this);
    connect(ui_->confirmBtn, &QPushButton::clicked, this, &QXCommonAlertWC::actionConfirm);
}

QXCommonAlertWC::~QXCommonAlertWC() = default;

QLabel* QXCommonAlertWC::iconImageView() const { return ui_->iconImageView; }
QLabel* QXCommonAlertWC::mainContentLabel() const { return ui_->mainContentLabel; }
QPushButton* QXCommonAlertWC::confirmBtn() const { return ui_->confirmBtn; }
QLabel* QXCommonAlertWC::titleContentLabel() const { return ui_->titleContentLabel; }

// The alert sits at the modal-panel level and keeps the full-screen
// behaviour of its description (the base step is not run).
void QXCommonAlertWC::awakeFromNib() { setWindowLevel(kModalPanelLevel); }

void QXCommonAlertWC::windowDidLoad()
{
    ZKPopupWindowController::windowDidLoad();
    setUIWindow();
    setLocalization();
}

void QXCommonAlertWC::setUIWindow()
{
    QPalette windowPalette = palette();
    windowPalette.setColor(QPalette::Window, UiColors::named("common_alert_background", QColor(246, 247, 249)));
    setPalette(windowPalette);
    setAutoFillBackground(true);

    QFont bold = font();
    bold.setPointSize(12);
    bold.setBold(true);
    ui_->titleContentLabel->setFont(bold);
    ui_->titleContentLabel->setText(alertTitle);
    QFont plain = font();
    plain.setPointSize(12);
    ui_->mainContentLabel->setFont(plain);
    ui_->mainContentLabel->setText(alertContent);

    const QColor bezel = UiColors::named("common_alert_button_color", QColor(47, 111, 214));
    // bezel.name() yields the #rrggbb form that the style sheet expects.
    ui_->confirmBtn->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; "
                                                  "border-radius: 4px; padding: 4px 16px; }")
                                       .arg(bezel.name()));
}

void QXCommonAlertWC::setLocalization() { ui_->confirmBtn->setText(buttonContent); }

void QXCommonAlertWC::actionConfirm()
{
    // The window is hidden and finished before the delegate runs. A delegate that opens another
    // alert or ends the program therefore does so with this one already gone.
    hide();
    done(1);
    if (delegate_)
        delegate_->actionAlertWindowConfirm();
}
