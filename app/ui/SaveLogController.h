// The save-log button's work in the window: the save-log panel with its
// progress bar, the package written off the main thread (so the panel keeps
// painting), then either the log folder in the file browser or the alert
// "ERROR_CODE_991". A press while a package is being written does nothing.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "LogPackageLocations.h"

namespace Ui {
class LogSaveWindow;
}
class CustomImageViewController;
class IntegrationLogger;
class LogPackageMaker;
class ZKFileManager;
struct LogPackageResult;

class SaveLogController : public QObject {
    Q_OBJECT
public:
    // What the controller needs of the main window.
    struct Window {
        QWidget* parent = nullptr;                                       // owns the panel
        std::function<void(QWidget*)> showModalInCenter;                 // centres the panel
        std::function<void()> initializeApplication;                     // the delegate's, may be empty
        std::function<void(const std::string&, const std::string&)> showAlertWindow;
        std::function<void(const std::string&)> openFolder;              // empty: xdg-open via ZKFileManager
    };

    // `locations` empty: read from the settings at every save.
    SaveLogController(Window window, IntegrationLogger& logger, QObject* parent = nullptr);
    ~SaveLogController() override;

    void setLocations(LogPackageLocations locations);

    // Starts a save; returns at once.
    void clickSaveLogBtn();
    // Shows the panel with a new bar progress controller: the panel, then the controller.
    std::pair<QDialog*, CustomImageViewController*> showPanel();

    bool isSaving() const { return maker_ != nullptr; }
    QDialog* logSaveWindow() const { return logSaveWindow_; }
    QWidget* logSaveWindowCustomView() const;
    CustomImageViewController* panelCustomImageViewController() const { return panelCustomImageViewController_; }

signals:
    // After the panel closed: 0 (the folder was opened) or 991 (the alert was raised).
    void saveFinished(int errorCode);

private:
    void runOffMainThread(std::function<void()> work);
    void joinWorker();
    void finish(const LogPackageResult& result);

    Window window_;
    IntegrationLogger& logger_;
    std::unique_ptr<LogPackageLocations> locations_;
    std::unique_ptr<Ui::LogSaveWindow> ui_;
    QPointer<QDialog> logSaveWindow_;
    QPointer<CustomImageViewController> panelCustomImageViewController_;
    std::unique_ptr<ZKFileManager> fileManager_;  // made on first use
    std::unique_ptr<LogPackageMaker> maker_;      // present while a save runs
    std::thread worker_;
};
