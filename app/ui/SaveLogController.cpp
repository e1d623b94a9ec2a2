/*
 * Saves the diagnosis log as a package while a progress panel is shown. A press shows the reused
 * panel with a fresh bar, then alternates between a worker thread and the main thread. The worker
 * probes the logger. The main thread joins it and may run initializeApplication. A second worker
 * writes the package, and the main thread joins it and calls finish. Only one save runs at a time,
 * marked by maker_. finish clears maker_, closes the panel and reports the result through
 * saveFinished.
 */
#include "SaveLogController.h"

#include <QProgressBar>

#include "LogPackageMaker.h"
#include "ProgressViews.h"
#include "UiSupport.h"
#include "ZKFileManager.h"
#include "ui_LogSaveWindow.h"

SaveLogController::SaveLogController(Window window, IntegrationLogger& logger, QObject* parent)
    : QObject(parent), window_(std::move(window)), logger_(logger), ui_(std::make_unique<Ui::LogSaveWindow>())
{
    // The panel is loaded once and reused for every save.
    auto* panel = new QDialog(window_.parent);
    ui_->setupUi(panel);
    panel->setModal(false);
    logSaveWindow_ = panel;
}

SaveLogController::~SaveLogController()
{
    // The worker only posts back to this object, so it ends on its own.
    joinWorker();
}

// Locations set here replace the configured ones for every later save.
void SaveLogController::setLocations(LogPackageLocations locations)
{
    locations_ = std::make_unique<LogPackageLocations>(std::move(locations));
}

QWidget* SaveLogController::logSaveWindowCustomView() const
{
    return ui_->logSaveWindowCustomView;
}

std::pair<QDialog*, CustomImageViewController*> SaveLogController::showPanel()
{
    logSaveWindow_->setWindowTitle(localizedText("CMD_BTN_TITLE_REPORT"));
    QWidget* area = ui_->logSaveWindowCustomView;
    // Each showing replaces the panel's progress controller, so every save starts with a new bar.
    delete panelCustomImageViewController_;
    auto* progress = new CustomImageViewController(area);
    progress->setGeometry(0, 0, area->width(), area->height());
    progress->initProgressBarView();
    progress->show();
    panelCustomImageViewController_ = progress;
    if (window_.showModalInCenter) {
        window_.showModalInCenter(logSaveWindow_);
    }
    logSaveWindow_->show();
    return {logSaveWindow_, progress};
}

void SaveLogController::clickSaveLogBtn()
{
    if (maker_) {
        return;  // the package of the previous press is still being written
    }
    const auto [panel, progress] = showPanel();
    progress->resetProgressBar();
    maker_ = std::make_unique<LogPackageMaker>(logger_, locations_ ? *locations_ : LogPackageLocations::configured(),
                                               nullptr);
    // Each worker_ is joined on the main thread before the next one is assigned. Assigning to a
    // still-joinable std::thread would terminate the program.
    runOffMainThread([this] {
        const bool probed = maker_->probeLogger();
        postToMain(this, [this, probed] {
            joinWorker();
            // The start-up configuration belongs to the main thread.
            if (!probed && window_.initializeApplication) {
                window_.initializeApplication();
            }
            runOffMainThread([this, probed] {
                // The write is told whether the probe failed; in that case the main thread has
                // already run initializeApplication when a callback was provided.
                const LogPackageResult result = maker_->writePackage(!probed);
                postToMain(this, [this, result] {
                    joinWorker();
                    finish(result);
                });
            });
        });
    });
}

void SaveLogController::runOffMainThread(std::function<void()> work)
{
    worker_ = std::thread(std::move(work));
}

void SaveLogController::joinWorker()
{
    if (worker_.joinable()) {
        worker_.join();
    }
}

void SaveLogController::finish(const LogPackageResult& result)
{
    maker_.reset();
    // On failure the panel closes and an alert with the ERROR_CODE_991 text is shown. saveFinished
    // still carries the result's code.
    if (!result.packed()) {
        logSaveWindow_->close();
        if (window_.showAlertWindow) {
            window_.showAlertWindow(localizedText("ERROR_CODE_991").toStdString(), "");
        }
        emit saveFinished(result.errorCode);
        return;
    }
    if (panelCustomImageViewController_) {
        if (ProgressBarView* bar = panelCustomImageViewController_->progressBarView()) {
            // The bar is raised one step at a time, a hundred times. The loop runs within a single
            // main-thread call, so only the final value is painted.
            for (int step = 0; step < 100; ++step) {
                bar->progressBar()->setValue(bar->progressBar()->value() + 1);
            }
        }
    }
    logSaveWindow_->close();
    // An openFolder callback from the window takes precedence. Otherwise a file manager, made once
    // and kept, opens the package folder.
    if (window_.openFolder) {
        window_.openFolder(result.packagePath);
    } else {
        if (!fileManager_) {
            fileManager_ = std::make_unique<ZKFileManager>();
        }
        fileManager_->openFolder(result.packagePath);
    }
    emit saveFinished(result.errorCode);
}
