// The main window: the step list, the progress ring, the log, result and
// error-code tabs, the status line and the Start/Stop, save-log and
// open-log buttons. Start runs one diagnosis on a worker thread; the
// sequencer reports back through UIUpdateDelegate, and every view change
// is posted to the main thread in call order. Closing the window ends the
// program at once.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

#include "DiagnosisWorker.h"
#include "ErrorPopupWindow.h"
#include "MainViewModel.h"
#include "QXCommonAlertWC.h"
#include "UIUpdateDelegate.h"
#include "manager/ModuleManagerDelegate.h"

namespace Ui {
class MainWindow;
}
class QLabel;
class QPushButton;
class QTabWidget;
class QToolBar;
class ZKFileManager;
class SaveLogController;
class PreferencesWindow;
class DiagnosticListViewContoller;
class DiagnosticLogViewController;
class DiagnosticResultViewController;
class ErrorCodeExplanationViewContoller;
class CustomImageViewController;

// The main window's link to the application delegate.
class MainWindowDelegate {
public:
    virtual ~MainWindowDelegate() = default;
    virtual void initializeApplication() = 0;
};

class MainWindow : public QMainWindow,
                   public UIUpdateDelegate,
                   public ErrorPopupWindowDelegate,
                   public QXCommonAlertWCDelegate,
                   public ModuleManagerDelegate {
    Q_OBJECT
public:
    using ViewModelFactory = std::function<std::unique_ptr<MainViewModel>()>;

    // The default factory runs the real checks on the bundle's server list.
    explicit MainWindow(ViewModelFactory factory = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    MainWindowDelegate* delegate() const { return delegate_; }
    void setDelegate(MainWindowDelegate* delegate) { delegate_ = delegate; }

    // UIUpdateDelegate (any thread).
    void updateDiagnosticList(std::int64_t index, DiagnosticStatus status) override;
    void updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog) override;
    void updateDiagnosticResult(const std::vector<DiagnosisResultContent>& diagnosisResult) override;
    void updateProgressCircle(float percent) override;
    void setUI(const std::string& labelText, const std::string& diagnosisBtnText, bool saveLogBtnStatus) override;
    bool checkStopDiagnosis(std::int64_t index, const DiagnosisLogContent& diagnosisLog) override;
    void showAlertWindow(const std::string& alertTitle, const std::string& alertContent) override;

    // ModuleManagerDelegate (any thread): posts the popup and returns.
    void showErrorPopupModal(const std::string& message, std::int64_t line) override;
    // ErrorPopupWindowDelegate: ends the program.
    void windowWillClose() override;
    // QXCommonAlertWCDelegate.
    void actionAlertWindowConfirm() override;

    void appTerminate();
    void resetUITable();
    // Moves `modal` so it is centred over this window, keeping its size.
    void showModalInCenter(QWidget* modal);
    // The popup message label's frame for `line` lines, from the popup's
    // top-left corner (popup height `popupHeight`).
    static QRect popupLabelFrame(std::int64_t line, int popupHeight);

    // Outlets.
    QLabel* bottomLabel() const;
    QPushButton* startDiagnosisBtn() const;
    QPushButton* saveLogBtn() const;
    QPushButton* openLogBtn() const;
    QToolBar* preferencesToolbarItem() const;
    QTabWidget* tabView() const;
    DiagnosticListViewContoller* diagnosticListViewController() const { return diagnosticListViewController_; }
    CustomImageViewController* customImageViewController() const { return customImageViewController_; }
    DiagnosticLogViewController* diagnosticLogViewController() const { return diagnosticLogViewController_; }
    DiagnosticResultViewController* diagnosticResultViewController() const { return diagnosticResultViewController_; }
    ErrorCodeExplanationViewContoller* errorCodeExplanationViewContoller() const
    {
        return errorCodeExplanationViewContoller_;
    }
    ErrorPopupWindow* errorWindow() const { return errorWindow_; }
    QXCommonAlertWC* alertWindow() const { return alertWindow_; }
    MainViewModel* mainViewModel() const { return mainViewModel_.get(); }
    DiagnosisWorker& worker() { return thread_; }
    SaveLogController* saveLogController() const { return saveLogController_.get(); }

public slots:
    void clickStartDiagnosis();
    void clickOpenLogBtn();
    void clickSaveLogBtn();
    void actionShowPreferencesWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad(ViewModelFactory factory);
    // The Start steps: running texts, empty tables, a new worker thread.
    void beginRun();
    // Main thread, after the worker thread of a run has ended.
    void runExited();
    // Main thread, after a save has finished.
    void saveDone();
    bool saving() const;
    void startDiagnosis();
    void runErrorPopup(const QString& message, std::int64_t line);
    void runAlert(const QString& title, const QString& content);
    void snapshotScreenSize();

    std::unique_ptr<Ui::MainWindow> ui_;
    MainWindowDelegate* delegate_ = nullptr;  // not owned
    std::unique_ptr<MainViewModel> mainViewModel_;
    std::unique_ptr<ZKFileManager> fileManager_;
    std::unique_ptr<SaveLogController> saveLogController_;  // made at the first save
    QPointer<ErrorPopupWindow> errorWindow_;
    QPointer<QXCommonAlertWC> alertWindow_;
    QPointer<PreferencesWindow> preferencesWindow_;
    DiagnosticListViewContoller* diagnosticListViewController_ = nullptr;
    CustomImageViewController* customImageViewController_ = nullptr;
    DiagnosticLogViewController* diagnosticLogViewController_ = nullptr;
    DiagnosticResultViewController* diagnosticResultViewController_ = nullptr;
    ErrorCodeExplanationViewContoller* errorCodeExplanationViewContoller_ = nullptr;
    // Main-thread state of the Start and save-log buttons.
    bool runEndShown_ = true;    // the live run's last report (the Start title) has been shown
    bool startWhenFree_ = false;  // a Start press waits for the ending run or the save
    bool saveWhenFree_ = false;   // a save press waits for the run
    std::vector<std::function<void()>> afterSave_;  // steps waiting for the save
    // Declared last: destroyed first, so a run still going ends (at its next
    // stop poll) before the views it reports to.
    DiagnosisWorker thread_;
};
