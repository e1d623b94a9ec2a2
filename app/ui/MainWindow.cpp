#include "MainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "DiagnosticViewControllers.h"
#include "PreferencesWindow.h"
#include "ProgressViews.h"
#include "SaveLogController.h"
#include "ZKPopupWindowController.h"
#include "UiSupport.h"
#include "WindowLogger.h"
#include "ZKFileManager.h"
#include "checks/SystemInfo.h"
#include "manager/ModuleManager.h"
#include "localizable.h"
#include "ui_MainWindow.h"

namespace {

// The checks run on the worker, which must not touch the GUI: the screen
// size they report is read on the main thread and handed over here.
std::mutex g_screenMutex;
std::optional<SystemInfo::ScreenSize> g_screenSize;

// Puts `child` into `container` so it fills it.
void embed(QWidget* container, QWidget* child)
{
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    child->setGeometry(0, 0, container->width(), container->height());
    layout->addWidget(child);
}

}  // namespace

MainWindow::MainWindow(ViewModelFactory factory, QWidget* parent) : QMainWindow(parent), ui_(new Ui::MainWindow)
{
    ui_->setupUi(this);
    windowDidLoad(std::move(factory));
    fixWindowSize(this);
}

MainWindow::~MainWindow()
{
    // A run still going ends at its next stop poll; wait for it before the
    // sequencer and the views go.
    thread_.cancel();
    thread_.join();
}

QLabel* MainWindow::bottomLabel() const { return ui_->bottomLabel; }
QPushButton* MainWindow::startDiagnosisBtn() const { return ui_->startDiagnosisBtn; }
QPushButton* MainWindow::saveLogBtn() const { return ui_->saveLogBtn; }
QPushButton* MainWindow::openLogBtn() const { return ui_->openLogBtn; }
QToolBar* MainWindow::preferencesToolbarItem() const { return ui_->preferencesToolbarItem; }
QTabWidget* MainWindow::tabView() const { return ui_->tabView; }

void MainWindow::windowDidLoad(ViewModelFactory factory)
{
    mainViewModel_ = factory ? factory() : std::make_unique<MainViewModel>();
    mainViewModel_->setDelegate(this);
    mainViewModel_->proxyViewModel().moduleManager().setDelegate(this);

    if (!ui_->preferencesToolbarItem->actions().isEmpty())
        ui_->preferencesToolbarItem->actions().first()->setText(localizedText("DIALOG_TITLE_OPTION"));
    ui_->tabView->setTabText(ui_->tabView->indexOf(ui_->diagnosticLogTableViewItem), localizedText("CMD_BTN_TITLE_LOGTAB"));
    ui_->tabView->setTabText(ui_->tabView->indexOf(ui_->diagnosisResultTableViewItem),
                             localizedText("CMD_BTN_TITLE_REPORTTAB"));
    ui_->tabView->setTabText(ui_->tabView->indexOf(ui_->errorCodeDescriptionTableViewItem),
                             localizedText("CMD_BTN_TITLE_HELPTAB"));
    ui_->startDiagnosisBtn->setText(localizedText("CMD_BTN_TITLE_START"));
    ui_->saveLogBtn->setText(localizedText("CMD_BTN_TITLE_REPORT"));
    ui_->openLogBtn->setText(localizedText("MMT_LOGVIEW"));
    ui_->saveLogBtn->setEnabled(false);

    diagnosticListViewController_ = new DiagnosticListViewContoller;
    embed(ui_->customtableView, diagnosticListViewController_);
    customImageViewController_ = new CustomImageViewController;
    embed(ui_->customImageView, customImageViewController_);
    customImageViewController_->customView()->resize(ui_->customImageView->minimumSize());
    customImageViewController_->initProgressBarCircleView();
    diagnosticLogViewController_ = new DiagnosticLogViewController;
    embed(ui_->diagnosticLogCustomView, diagnosticLogViewController_);
    diagnosticResultViewController_ = new DiagnosticResultViewController;
    embed(ui_->diagnosticResultCustomView, diagnosticResultViewController_);
    errorCodeExplanationViewContoller_ = new ErrorCodeExplanationViewContoller;
    embed(ui_->errorCodeExplanationCustomView, errorCodeExplanationViewContoller_);

    connect(ui_->startDiagnosisBtn, &QPushButton::clicked, this, &MainWindow::clickStartDiagnosis);
    connect(ui_->openLogBtn, &QPushButton::clicked, this, &MainWindow::clickOpenLogBtn);
    connect(ui_->saveLogBtn, &QPushButton::clicked, this, &MainWindow::clickSaveLogBtn);
    connect(ui_->preferencesToolbarAction, &QAction::triggered, this, &MainWindow::actionShowPreferencesWindow);
    // The desktop's close-window key does what the close control does.
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    ui_->startDiagnosisBtn->setDefault(true);
    ui_->startDiagnosisBtn->setFocus();

    SystemInfo::setMainScreenSizeProvider([] {
        std::lock_guard lock(g_screenMutex);
        return g_screenSize;
    });
    snapshotScreenSize();
}

void MainWindow::snapshotScreenSize()
{
    std::optional<SystemInfo::ScreenSize> size;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->geometry();
        size = SystemInfo::ScreenSize{static_cast<double>(frame.width()), static_cast<double>(frame.height())};
    }
    std::lock_guard lock(g_screenMutex);
    g_screenSize = size;
}

// ---- sequencer reports

void MainWindow::updateDiagnosticList(std::int64_t index, DiagnosticStatus status)
{
    diagnosticListViewController_->updateDiagnosticList(index, status);
}

void MainWindow::updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog)
{
    diagnosticLogViewController_->updateDiagnosticLog(diagnosisLog);
}

void MainWindow::updateDiagnosticResult(const std::vector<DiagnosisResultContent>& diagnosisResult)
{
    if (diagnosticResultViewController_)
        diagnosticResultViewController_->updateDiagnosticResultTable(diagnosisResult);
}

void MainWindow::updateProgressCircle(float percent)
{
    if (customImageViewController_)
        customImageViewController_->updateProgress(percent);
}

void MainWindow::setUI(const std::string& labelText, const std::string& diagnosisBtnText, bool saveLogBtnStatus)
{
    postToMain(this, [this, label = qs(labelText), title = qs(diagnosisBtnText), saveLogBtnStatus] {
        ui_->bottomLabel->setText(label);
        ui_->saveLogBtn->setEnabled(saveLogBtnStatus);
        ui_->startDiagnosisBtn->setText(title);
        // The Start title is a run's last report.
        if (title == localizedText("CMD_BTN_TITLE_START"))
            runEndShown_ = true;
    });
}

bool MainWindow::checkStopDiagnosis(std::int64_t index, const DiagnosisLogContent& diagnosisLog)
{
    if (!thread_.isCancelled())
        return false;
    diagnosticLogViewController_->updateDiagnosticLog(diagnosisLog);
    diagnosticListViewController_->updateDiagnosticList(index, DiagnosticStatus::Error);
    return true;
}

// ---- Start and Stop

void MainWindow::clickStartDiagnosis()
{
    if (ui_->startDiagnosisBtn->text() != localizedText("CMD_BTN_TITLE_START")) {
        if (thread_.isRunning())
            thread_.cancel();
        return;
    }
    // The main thread never waits for a run or a save. A press while a run
    // is live comes either before its running texts show (a double press:
    // nothing) or after its last report, while its thread is ending (the
    // new run begins when it has ended). A press during a save begins the
    // run when the package is done.
    if (thread_.isRunning()) {
        if (runEndShown_)
            startWhenFree_ = true;
        return;
    }
    if (saving()) {
        startWhenFree_ = true;
        return;
    }
    beginRun();
}

void MainWindow::beginRun()
{
    startWhenFree_ = false;
    runEndShown_ = false;
    setUI(localizable("COMMON_MSG_STATUS_RUNNING"), localizable("CMD_BTN_TITLE_STOP"), false);
    resetUITable();
    snapshotScreenSize();
    thread_.start([this] { startDiagnosis(); }, [this] { postToMain(this, [this] { runExited(); }); });
}

void MainWindow::runExited()
{
    if (thread_.isRunning())
        return;
    if (saveWhenFree_) {
        saveWhenFree_ = false;
        clickSaveLogBtn();
    }
    if (startWhenFree_ && !saving())
        beginRun();
}

bool MainWindow::saving() const
{
    return saveLogController_ && saveLogController_->isSaving();
}

void MainWindow::saveDone()
{
    // What waited for the package: a language relaunch, then a Start press.
    auto waiting = std::exchange(afterSave_, {});
    for (auto& step : waiting)
        step();
    if (startWhenFree_ && !thread_.isRunning() && !saving())
        beginRun();
}

void MainWindow::startDiagnosis()
{
    if (mainViewModel_)
        mainViewModel_->startDiagnosis();
}

void MainWindow::resetUITable()
{
    if (diagnosticListViewController_)
        diagnosticListViewController_->resetTable();
    if (customImageViewController_)
        customImageViewController_->resetProgressBarCircle();
    if (diagnosticLogViewController_)
        diagnosticLogViewController_->resetTable();
    if (diagnosticResultViewController_)
        diagnosticResultViewController_->resetTable();
    std::printf("resetUITable\n");
    std::fflush(stdout);
}

// ---- buttons and menus

void MainWindow::clickOpenLogBtn()
{
    if (!fileManager_)
        fileManager_ = std::make_unique<ZKFileManager>();
    fileManager_->openFolder(windowLogger().getCompressPath());
}

void MainWindow::clickSaveLogBtn()
{
    // A save never overlaps a run: one asked for while a run goes on begins
    // when the run's thread has ended.
    if (thread_.isRunning()) {
        saveWhenFree_ = true;
        return;
    }
    if (!saveLogController_) {
        SaveLogController::Window window;
        window.parent = this;
        window.showModalInCenter = [this](QWidget* panel) { showModalInCenter(panel); };
        window.initializeApplication = [this] {
            if (delegate_)
                delegate_->initializeApplication();
        };
        window.showAlertWindow = [this](const std::string& title, const std::string& content) {
            showAlertWindow(title, content);
        };
        window.openFolder = [this](const std::string& path) {
            if (!fileManager_)
                fileManager_ = std::make_unique<ZKFileManager>();
            fileManager_->openFolder(path);
        };
        saveLogController_ = std::make_unique<SaveLogController>(std::move(window), windowLogger());
        connect(saveLogController_.get(), &SaveLogController::saveFinished, this, &MainWindow::saveDone);
    }
    saveLogController_->clickSaveLogBtn();
}

void MainWindow::actionShowPreferencesWindow()
{
    if (!preferencesWindow_)
        preferencesWindow_ = new PreferencesWindow(this);
    // Ending the program for the new language must not cut a package short.
    preferencesWindow_->setRelaunchGate([this](std::function<void()> relaunch) {
        if (saving())
            afterSave_.push_back(std::move(relaunch));
        else
            relaunch();
    });
    preferencesWindow_->ensureWindowLoaded();
    showModalInCenter(preferencesWindow_);
    preferencesWindow_->runModal();
    // Every request shows a freshly loaded window.
    if (preferencesWindow_) {
        preferencesWindow_->close();
        delete preferencesWindow_;
    }
}

void MainWindow::showModalInCenter(QWidget* modal)
{
    if (!modal)
        return;
    const QRect main = frameGeometry();
    const QRect frame = modal->frameGeometry();
    modal->move(main.x() + static_cast<int>((main.width() - frame.width()) * 0.5),
                main.y() + static_cast<int>((main.height() - frame.height()) * 0.5));
}

// ---- popups

QRect MainWindow::popupLabelFrame(std::int64_t line, int popupHeight)
{
    // Laid out from the bottom: each further line lowers the label's bottom
    // by 8 points and adds 17 points of height.
    const int bottom = static_cast<int>(82 - 8 * (line - 1));
    const int height = static_cast<int>(17 * line);
    return QRect(98, popupHeight - bottom - height, 380, height);
}

void MainWindow::showErrorPopupModal(const std::string& message, std::int64_t line)
{
    postToMain(this, [this, text = qs(message), line] { runErrorPopup(text, line); });
}

void MainWindow::runErrorPopup(const QString& message, std::int64_t line)
{
    // Several failing proxy items ask one after the other; one popup at a
    // time says it all, and a second session on the same window would nest.
    if (errorWindow_ && errorWindow_->isVisible()) {
        windowLogger().swiftLogLevel(1, "0", "[MainWindow] error popup already shown");
        return;
    }
    if (!errorWindow_) {
        errorWindow_ = new ErrorPopupWindow(this);
        errorWindow_->setDelegate(this);
    }
    errorWindow_->ensureWindowLoaded();
    errorWindow_->setWindowTitle(QStringLiteral("Curalis"));
    errorWindow_->labelContents()->setGeometry(popupLabelFrame(line, errorWindow_->height()));
    errorWindow_->labelContents()->setText(message);
    errorWindow_->buttonConfirm()->setText(localizedText("OK_BUTTON"));
    errorWindow_->buttonCancel()->setText(localizedText("CANCEL_BUTTON"));
    errorWindow_->layoutButtons();  // to the translated titles
    showModalInCenter(errorWindow_);
    errorWindow_->runModal();
    if (errorWindow_)
        errorWindow_->hide();
}

void MainWindow::showAlertWindow(const std::string& alertTitle, const std::string& alertContent)
{
    // The whole alert is made on the main thread: a window object must not
    // be created on the worker while the main thread may release the last one.
    postToMain(this, [this, title = qs(alertTitle), content = qs(alertContent)] { runAlert(title, content); });
}

void MainWindow::runAlert(const QString& title, const QString& content)
{
    // A fresh alert each time, so no earlier alert's texts are shown.
    auto* alert = new QXCommonAlertWC(this);
    alert->setDelegate(this);
    alert->alertTitle = title;
    alert->alertContent = content;
    alert->buttonContent = localizedText("OK_BUTTON");
    alertWindow_ = alert;
    alert->ensureWindowLoaded();
    showModalInCenter(alert);
    alert->runModal();
    if (alertWindow_ == alert)
        alertWindow_ = nullptr;
    alert->hide();
    alert->deleteLater();
}

void MainWindow::actionAlertWindowConfirm()
{
    if (!alertWindow_)
        return;
    alertWindow_->hide();
    alertWindow_ = nullptr;
}

// ---- ending

void MainWindow::windowWillClose() { AppTerminator::terminateNow(); }

void MainWindow::appTerminate() { AppTerminator::terminateNow(); }

void MainWindow::closeEvent(QCloseEvent* event)
{
    windowWillClose();
    event->accept();
}
