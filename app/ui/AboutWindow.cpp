/*
 * Builds the About window from its designer form and then fills it in code: the window title, a
 * bold enlarged name label, a dimmed version line read from the main bundle, and a notice line
 * stamped with the current year. The constructor runs setupUi before windowDidLoad because the
 * labels that windowDidLoad fills exist only once the form is set up.
 */
#include "AboutWindow.h"

#include <QDate>
#include <QGraphicsOpacityEffect>

#include "Bundle.h"
#include "UiSupport.h"
#include "ZKPopupWindowController.h"
#include "ui_AboutWindow.h"

AboutWindow::AboutWindow(QWidget* parent) : QWidget(parent, Qt::Window), ui_(new Ui::AboutWindow)
{
    ui_->setupUi(this);
    windowDidLoad();
    fixWindowSize(this);
}

AboutWindow::~AboutWindow() = default;

QLabel* AboutWindow::appNameLabel() const { return ui_->appNameLabel; }
QLabel* AboutWindow::versionInfoLabel() const { return ui_->versionInfoLabel; }
QLabel* AboutWindow::copyrightLabel() const { return ui_->copyrightLabel; }

QString AboutWindow::getAppVersion() const
{
    return QStringLiteral("Version ") + qs(curalis::platform::Bundle::main().shortVersion());
}

QString AboutWindow::getCurrentYear() { return QDate::currentDate().toString(QStringLiteral("yyyy")); }

void AboutWindow::windowDidLoad()
{
    setWindowTitle(QStringLiteral("CuralisFVMac"));
    ui_->appNameLabel->setText(QStringLiteral("CuralisFVMac"));
    QFont nameFont = ui_->appNameLabel->font();
    nameFont.setBold(true);
    // The name is four points above the label's own size; a 13-point label font becomes 17.
    nameFont.setPointSize(nameFont.pointSize() + 4);
    ui_->appNameLabel->setFont(nameFont);
    ui_->versionInfoLabel->setText(getAppVersion());
    // The effect is parented to the label and handed to it, so it goes with the label; 0.7 opacity
    // greys the version line without a separate colour.
    auto* dimmed = new QGraphicsOpacityEffect(ui_->versionInfoLabel);
    dimmed->setOpacity(0.7);
    ui_->versionInfoLabel->setGraphicsEffect(dimmed);
    ui_->copyrightLabel->setText(QStringLiteral("Copyright \u00a9 %1 Talmoro. All rights reserved.").arg(getCurrentYear()));
}
