// The save-log flow in the window: the panel shows at once and the package is
// written off the main thread, then the folder opens (a stub xdg-open found
// in PATH records its arguments) or the 991 alert is raised.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../logpackage/tests/AppLoggerFixture.h"
#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "MainWindow.h"
#include "ProgressViews.h"
#include "SaveLogController.h"
#include "TestHarness.h"
#include "UiSupport.h"
#include "WindowTestSupport.h"

namespace fs = std::filesystem;
using curalis::testing::readFile;
using curalis::testing::TempDir;

namespace {

// Everything lives in one temporary directory. The counters and the alert list record what the
// controller asks of the window, in place of real dialogs.
class SaveLogControllerTest : public ::testing::Test {
protected:
    TempDir dir{"curalis-savelog"};
    IntegrationLogger logger;
    QWidget mainWindow;
    std::vector<std::pair<std::string, std::string>> alerts;
    int centred = 0;
    int initializeCalls = 0;
    bool initializedOnMainThread = false;
    // The stub browser is rooted in the temporary directory. Tests read the file "opened" there to
    // see which folder it was asked to open, one path per line.
    windowtest::StubFileBrowser browser{dir.path()};

    void configureLogger(IntegrationLogger& target) { target.setConfigure(appLoggerConfigure(dir / "temp")); }

    // Builds a controller whose window callbacks only record calls. Its initializeApplication
    // configures the given logger, writes one line so there is content to pack, and notes whether
    // it ran on the main window's thread.
    std::unique_ptr<SaveLogController> controller(IntegrationLogger& target)
    {
        SaveLogController::Window window;
        window.parent = &mainWindow;
        window.showModalInCenter = [this](QWidget*) { ++centred; };
        // The logger is captured by reference, so it must outlive the controller.
        window.initializeApplication = [this, &target] {
            ++initializeCalls;
            initializedOnMainThread = QThread::currentThread() == mainWindow.thread();
            configureLogger(target);
            target.swiftLogLevel(1, "0", "configured");
        };
        window.showAlertWindow = [this](const std::string& title, const std::string& content) {
            alerts.emplace_back(title, content);
        };
        auto made = std::make_unique<SaveLogController>(window, target);
        // The package sources are placed under the temporary tree, so no real install or home
        // folder is read.
        made->setLocations(LogPackageLocations::under(dir / "install", dir / "home"));
        return made;
    }

    // Both the package and the folder that gets opened are expected in the directory of the
    // logger's current log file.
    fs::path logFolder(const IntegrationLogger& target) const
    {
        return fs::path(target.logFilePath()).parent_path();
    }
};

TEST_F(SaveLogControllerTest, WritesThePackageOffTheMainThreadAndOpensTheLogFolder)
{
    configureLogger(logger);
    logger.swiftLogLevel(1, "0", "started");
    // This places a second file to pack under the install tree given to setLocations.
    curalis::testing::writeFile(dir / "product.log", "x\n");
    fs::create_directories(dir / "install/Users/Shared/.farvela/FVLog");
    fs::rename(dir / "product.log", dir / "install/Users/Shared/.farvela/FVLog/product.log");
    auto save = controller(logger);
    QSignalSpy finished(save.get(), &SaveLogController::saveFinished);

    save->clickSaveLogBtn();
    // The press returns with the panel up and the work still to do; a
    // second press meanwhile is ignored.
    EXPECT_TRUE(save->isSaving());
    ASSERT_NE(save->logSaveWindow(), nullptr);
    EXPECT_TRUE(save->logSaveWindow()->isVisible());
    EXPECT_EQ(save->logSaveWindow()->windowTitle(), localizedText("CMD_BTN_TITLE_REPORT"));
    EXPECT_EQ(centred, 1);
    // Because saveFinished is later seen exactly once, this second press started no second save.
    save->clickSaveLogBtn();

    // The signal and the cleared isSaving flag are awaited separately, since the signal may be
    // seen before the flag clears.
    ASSERT_TRUE(windowtest::waitFor([&] { return !finished.isEmpty(); }));
    ASSERT_TRUE(windowtest::waitFor([&] { return !save->isSaving(); }));
    EXPECT_EQ(finished.size(), 1);
    // The first signal argument is the result code: 0 on success, 991 when there is nothing to
    // pack.
    EXPECT_EQ(finished.front().front().toInt(), 0);
    EXPECT_FALSE(save->logSaveWindow()->isVisible());
    ASSERT_NE(save->panelCustomImageViewController(), nullptr);
    ASSERT_NE(save->panelCustomImageViewController()->progressBarView(), nullptr);
    EXPECT_EQ(save->panelCustomImageViewController()->progressBarView()->progressBar()->value(), 100);
    EXPECT_TRUE(alerts.empty());
    // The logger was already configured, so the window is never asked to initialize the
    // application.
    EXPECT_EQ(initializeCalls, 0);
    EXPECT_TRUE(fs::exists(logFolder(logger) / "log_package.zip"));
    // ZKFileManager opens the folder that holds the package.
    ASSERT_TRUE(windowtest::waitFor([&] { return fs::exists(dir / "opened"); }));
    EXPECT_EQ(readFile(dir / "opened").value_or(""), logFolder(logger).string() + "\n");
}

TEST_F(SaveLogControllerTest, NothingToPackClosesThePanelAndRaisesThe991Alert)
{
    configureLogger(logger);  // an empty log and no other source
    auto save = controller(logger);
    QSignalSpy finished(save.get(), &SaveLogController::saveFinished);
    save->clickSaveLogBtn();
    ASSERT_TRUE(windowtest::waitFor([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(finished.front().front().toInt(), 991);
    EXPECT_FALSE(save->logSaveWindow()->isVisible());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, localizedText("ERROR_CODE_991").toStdString());
    // The alert carries only the localized title; its content is empty.
    EXPECT_EQ(alerts[0].second, "");
    EXPECT_FALSE(fs::exists(logFolder(logger) / "log_package.zip"));
    EXPECT_FALSE(fs::exists(dir / "opened"));
}

// An unconfigured logger makes the controller call initializeApplication exactly once, on the main
// thread, and only then write the package.
TEST_F(SaveLogControllerTest, UnconfiguredLoggerIsConfiguredOnTheMainThreadThenPacked)
{
    IntegrationLogger fresh;
    auto save = controller(fresh);
    QSignalSpy finished(save.get(), &SaveLogController::saveFinished);
    save->clickSaveLogBtn();
    ASSERT_TRUE(windowtest::waitFor([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(initializeCalls, 1);
    EXPECT_TRUE(initializedOnMainThread);
    EXPECT_EQ(finished.front().front().toInt(), 0);
    EXPECT_TRUE(fs::exists(logFolder(fresh) / "log_package.zip"));
    ASSERT_TRUE(windowtest::waitFor([&] { return fs::exists(dir / "opened"); }));
}

// The main window's save-log button, with the program's own logger as it is
// before the start-up configuration (whatever an earlier test left): it
// gives no package, so the window's delegate is asked to set it up.
class ConfiguringDelegate : public MainWindowDelegate {
public:
    explicit ConfiguringDelegate(fs::path logPath) : logPath_(std::move(logPath)) {}
    // Stands in for application start-up. It points the shared logger at logPath_ and writes one
    // line so the package has content, counting each call.
    void initializeApplication() override
    {
        ++calls;
        IntegrationLogger::sharedInstance()->setConfigure(appLoggerConfigure(logPath_));
        IntegrationLogger::sharedInstance()->swiftLogLevel(1, "0", "configured");
    }
    int calls = 0;

private:
    fs::path logPath_;
};

TEST_F(SaveLogControllerTest, SaveLogButtonOfTheMainWindowPacksAndOpensTheFolder)
{
    curalis::testing::writeFile(dir / "a-file", "");
    // The shared logger starts from a configuration built on a plain file, which gives no package.
    // The window must therefore call the delegate before packing.
    IntegrationLogger::sharedInstance()->setConfigure(appLoggerConfigureNowhere(dir / "a-file"));
    ConfiguringDelegate delegate(dir / "app");
    MainWindow window;
    window.setDelegate(&delegate);
    window.show();
    // Enabled explicitly because a disabled QPushButton ignores click().
    window.saveLogBtn()->setEnabled(true);
    window.saveLogBtn()->click();
    // The click itself creates the controller that the window exposes.
    ASSERT_NE(window.saveLogController(), nullptr);
    EXPECT_TRUE(window.saveLogController()->logSaveWindow()->isVisible());
    ASSERT_TRUE(windowtest::waitFor([&] { return fs::exists(dir / "opened"); }));
    EXPECT_EQ(delegate.calls, 1);
    const fs::path folder = fs::path(IntegrationLogger::sharedInstance()->logFilePath()).parent_path();
    // The opened folder must be the directory of the log file as configured by the delegate.
    EXPECT_EQ(readFile(dir / "opened").value_or(""), folder.string() + "\n");
    EXPECT_TRUE(fs::exists(folder / "log_package.zip"));
    EXPECT_FALSE(window.saveLogController()->logSaveWindow()->isVisible());
}

}  // namespace
