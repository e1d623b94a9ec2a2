// The main window driven as a user would: Start, Stop, a whole run with a
// scripted check runner, popups and alerts with their session codes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <QComboBox>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "../logpackage/tests/AppLoggerFixture.h"
#include "DiagnosticViewControllers.h"
#include "ErrorPopupWindow.h"
#include "IntegrationLogger.h"
#include "MainWindow.h"
#include "PreferencesWindow.h"
#include "ProgressViews.h"
#include "QXCommonAlertWC.h"
#include "SequencerFixture.h"
#include "Settings.h"
#include "SaveLogController.h"
#include "WindowTestSupport.h"
#include "localizable.h"
#include "model/CuralisShareData.h"

namespace {

using windowtest::waitFor;
using windowtest::whenModal;

// A gate a scripted check waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
    void arriveAndWait()
    {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool hasArrived()
    {
        std::lock_guard lock(mutex);
        return reached;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // True when opened within `limit`.
    bool waitOpen(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return open; });
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    curalis::testing::TempDir dir{"curalis-window"};
    std::shared_ptr<seqtest::ScriptedRunner> runner = std::make_shared<seqtest::ScriptedRunner>();
    std::unique_ptr<MainWindow> window;
    // Where a scripted check waits. The fixture's, so it outlives the run:
    // a check let through is still leaving its wait after the test's body
    // ends, and a gate of the body's own would be gone under it.
    Gate gate;

    void SetUp() override
    {
        windowtest::terminateCount = 0;
        CuralisShareData::sharedInstance().setAppLanguage(CuralisShareData::LanguageEnglish);
        CuralisShareData::sharedInstance().setSystemProxyType(CuralisShareData::ProxyNone);
        seqtest::writeServerList(dir / "kldsvrex.plist", {{"en", seqtest::listsWithCounts({1, 1, 1, 1, 1, 1, 1, 1, 1})}});
    }

    void TearDown() override
    {
        gate.release();  // a test that stopped early leaves no check waiting
        if (window) {
            // A run still going may wait for the main thread: serve it
            // while the run ends, then join.
            waitFor([&] { return !window->worker().isRunning(); }, 60000);
            window->worker().join();
        }
        window.reset();
    }

    MainWindow& open()
    {
        const auto list = dir / "kldsvrex.plist";
        const auto image = curalis::testing::bundleDir() / "Resources" / "kldreset.jpg";
        window = std::make_unique<MainWindow>([this, list, image] {
            return std::make_unique<MainViewModel>(
                runner, [list, image](const std::string& name, const std::string& type) -> std::optional<std::filesystem::path> {
                    if (name == "kldsvrex" && type == "plist")
                        return list;
                    if (name == "kldreset" && type == "jpg")
                        return image;
                    return std::nullopt;
                });
        });
        window->show();
        return *window;
    }

    // The program's logger writing into this test's folder, with a line in it.
    void useSharedLogger() const
    {
        IntegrationLogger::sharedInstance()->setConfigure(appLoggerConfigure(dir / "logs"));
        IntegrationLogger::sharedInstance()->swiftLogLevel(1, "0", "window test");
    }

    std::string buttonTitle() const { return window->startDiagnosisBtn()->text().toStdString(); }
    bool runFinished() const { return !window->worker().isRunning() && buttonTitle() == localizable("CMD_BTN_TITLE_START"); }
    LogTableModel& log() const { return *window->diagnosticLogViewController()->model(); }
    StepListModel& steps() const { return *window->diagnosticListViewController()->model(); }

    std::vector<std::string> logResults() const
    {
        std::vector<std::string> out;
        for (int r = 0; r < log().rowCount(); ++r)
            out.push_back(log().row(r).checkedModule == "group" ? "group" : log().row(r).result.value_or("<none>"));
        return out;
    }
};

TEST_F(MainWindowTest, LoadsWithTheStartStateAndNineInitialSteps)
{
    MainWindow& w = open();
    EXPECT_EQ(buttonTitle(), localizable("CMD_BTN_TITLE_START"));
    EXPECT_FALSE(w.saveLogBtn()->isEnabled());
    EXPECT_EQ(w.openLogBtn()->text().toStdString(), localizable("MMT_LOGVIEW"));
    ASSERT_EQ(steps().rowCount(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(steps().status(i), DiagnosticStatus::Initial);
    EXPECT_EQ(w.errorCodeExplanationViewContoller()->model()->rowCount(), 48);
    EXPECT_EQ(w.mainViewModel()->proxyViewModel().moduleManager().delegate(), static_cast<ModuleManagerDelegate*>(&w));
}

TEST_F(MainWindowTest, StartRunsTheWholeSequenceAndShowsItsRows)
{
    MainWindow& w = open();
    runner->outcomes[{DiagnosticSectorList::Auth, 0}] = {false, std::string("402")};
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    // The running texts are posted: they show after the action returns.
    EXPECT_EQ(buttonTitle(), localizable("CMD_BTN_TITLE_START"));
    ASSERT_TRUE(waitFor([&] { return runFinished() && w.saveLogBtn()->isEnabled(); }));
    EXPECT_EQ(w.bottomLabel()->text().toStdString(), "");

    // Nine sectors of one item each: a group row and the item's final row.
    std::vector<std::string> expected;
    for (int s = 0; s < 9; ++s) {
        expected.push_back("group");
        expected.push_back(s == 3 ? "Error(402)" : "OK");
    }
    EXPECT_EQ(logResults(), expected);
    EXPECT_TRUE(log().index(7, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_FALSE(log().index(5, 0).data(Qt::BackgroundRole).isValid());
    for (int r = 0; r < log().rowCount(); r += 2)
        EXPECT_EQ(w.diagnosticLogViewController()->tableView()->columnSpan(r, 0), LogTableModel::ColumnCount);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(steps().status(i), i == 3 ? DiagnosticStatus::Error : DiagnosticStatus::Completed) << i;
    EXPECT_FLOAT_EQ(w.customImageViewController()->progressBarCircleView()->progress(), 100.0f);
    EXPECT_GT(w.diagnosticResultViewController()->model()->rowCount(), 0);

    // A second run starts from empty tables.
    runner->outcomes.clear();
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    const auto& results = *w.diagnosticResultViewController()->model();
    // The first run left several result rows; the second ends with its one success row.
    ASSERT_TRUE(waitFor([&] { return results.rowCount() == 1 && runFinished() && w.saveLogBtn()->isEnabled(); }));
    EXPECT_EQ(log().rowCount(), 18);
    EXPECT_EQ(steps().status(3), DiagnosticStatus::Completed);
    EXPECT_EQ(results.index(0, ResultTableModel::Result).data().toString().toStdString(), "OK");
}

TEST_F(MainWindowTest, StopEndsTheRunBeforeTheNextItem)
{
    MainWindow& w = open();
    runner->outcomes[{DiagnosticSectorList::Session, 0}].during = [&] { gate.arriveAndWait(); };
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return gate.hasArrived(); }));
    ASSERT_TRUE(waitFor([&] { return !logResults().empty() && logResults().back() == "Running"; }));
    // The running row shows its spinner.
    const int running = log().rowCount() - 1;
    EXPECT_NE(w.diagnosticLogViewController()->tableView()->indexWidget(log().index(running, LogTableModel::Result)), nullptr);
    ASSERT_EQ(buttonTitle(), localizable("CMD_BTN_TITLE_STOP"));
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    EXPECT_EQ(buttonTitle(), localizable("CMD_BTN_TITLE_STOP"));  // unchanged until the stop poll
    gate.release();
    ASSERT_TRUE(waitFor([&] { return runFinished(); }));

    // The Session item finishes; the stop takes effect before Gateway's item.
    const auto results = logResults();
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results.back(), "Stop");
    EXPECT_TRUE(log().index(log().rowCount() - 1, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_EQ(steps().status(5), DiagnosticStatus::Error);
    for (int i = 6; i < 9; ++i)
        EXPECT_EQ(steps().status(i), DiagnosticStatus::Initial) << i;
    EXPECT_FALSE(w.saveLogBtn()->isEnabled());
    EXPECT_EQ(w.bottomLabel()->text().toStdString(), "");
}

TEST_F(MainWindowTest, DoublePressStartsOneRunAndNeverWaitsForIt)
{
    MainWindow& w = open();
    runner->outcomes[{DiagnosticSectorList::Admin, 0}].during = [&] { gate.arriveAndWait(); };
    // Should a press wait for the run, the gate opens by itself after a while.
    std::atomic<bool> openedByWatchdog{false};
    std::thread watchdog([&] {
        if (!gate.waitOpen(std::chrono::seconds(5))) {
            openedByWatchdog = true;
            gate.release();
        }
    });
    // The second press comes before the first one's running texts show.
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    EXPECT_FALSE(openedByWatchdog.load());
    gate.release();
    watchdog.join();
    ASSERT_TRUE(waitFor([&] { return runFinished() && w.saveLogBtn()->isEnabled(); }));
    EXPECT_EQ(runner->calls.size(), 9u);
    EXPECT_EQ(log().rowCount(), 18);
}

// A save and a run never overlap, and the main thread waits for neither:
// what is asked for while the other one goes on begins when it is over.
TEST_F(MainWindowTest, StartPressedDuringASaveBeginsWhenThePackageIsDone)
{
    windowtest::StubFileBrowser browser(dir.path());
    useSharedLogger();
    MainWindow& w = open();
    w.saveLogBtn()->setEnabled(true);  // as after a run
    QTest::mouseClick(w.saveLogBtn(), Qt::LeftButton);
    ASSERT_NE(w.saveLogController(), nullptr);
    ASSERT_TRUE(w.saveLogController()->isSaving());
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    EXPECT_FALSE(w.worker().isRunning());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(browser.opened()); }));
    // The stub checks end at once: the worker can be done with all nine
    // before the main thread has shown the run's first row, so the wait is
    // for the rows as well.
    ASSERT_TRUE(waitFor([&] { return runFinished() && runner->calls.size() == 9u && log().rowCount() == 18; }))
        << runner->calls.size() << " checks run, " << log().rowCount() << " log rows";
}

TEST_F(MainWindowTest, SaveAskedForDuringARunBeginsWhenTheRunIsOver)
{
    windowtest::StubFileBrowser browser(dir.path());
    useSharedLogger();
    MainWindow& w = open();
    runner->outcomes[{DiagnosticSectorList::Agent, 0}].during = [&] { gate.arriveAndWait(); };
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return gate.hasArrived(); }));
    w.clickSaveLogBtn();  // a press that reaches the window while the run goes on
    EXPECT_TRUE(w.saveLogController() == nullptr || !w.saveLogController()->isSaving());
    EXPECT_FALSE(std::filesystem::exists(browser.opened()));
    gate.release();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(browser.opened()); }));
    EXPECT_TRUE(runFinished());
    EXPECT_EQ(runner->calls.size(), 9u);
}

TEST_F(MainWindowTest, LanguageRelaunchWaitsForTheSaveInProgress)
{
    windowtest::StubFileBrowser browser(dir.path());
    curalis::testing::writeFile(dir / "a-file", "");
    IntegrationLogger::sharedInstance()->setConfigure(appLoggerConfigureNowhere(dir / "a-file"));
    MainWindow& w = open();
    windowtest::relaunchCount = 0;
    // The save finds no package of the logger's and asks the delegate to set
    // it up, on the main thread, halfway through: there the user applies
    // another language.
    struct Delegate : MainWindowDelegate {
        std::function<void()> act;
        void initializeApplication() override { act(); }
    } delegate;
    int relaunchesDuringSave = -1;
    delegate.act = [&] {
        useSharedLogger();
        whenModal<PreferencesWindow>([](PreferencesWindow* p) {
            p->languageComboBox()->setCurrentIndex(static_cast<int>(CuralisShareData::LanguageJapanese));
            QTest::mouseClick(p->confirmBtn(), Qt::LeftButton);
        });
        w.actionShowPreferencesWindow();
        relaunchesDuringSave = windowtest::relaunchCount + windowtest::terminateCount;
    };
    w.setDelegate(&delegate);
    w.saveLogBtn()->setEnabled(true);
    QTest::mouseClick(w.saveLogBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(browser.opened()) && windowtest::relaunchCount == 1; }));
    EXPECT_EQ(relaunchesDuringSave, 0);
    EXPECT_EQ(windowtest::terminateCount.load(), 1);
    curalis::platform::Settings::shared().remove("AppleLanguages");
    curalis::platform::Settings::shared().remove("UseLocalLanguage");
    CuralisShareData::sharedInstance().setAppLanguage(CuralisShareData::LanguageEnglish);
}

TEST_F(MainWindowTest, ErrorPopupShowsOnceAndOnlyCancelEndsTheProgram)
{
    MainWindow& w = open();
    enum class How { Ok, Cancel, Escape, CloseControl };
    struct Case {
        How how;
        const char* name;
        int code;
        int terminations;  // only Cancel ends the program
    };
    for (const Case& c : {Case{How::Ok, "OK", 1, 0}, Case{How::Cancel, "Cancel", 0, 1},
                          Case{How::Escape, "Escape", 0, 0}, Case{How::CloseControl, "close control", 0, 0}}) {
        SCOPED_TRACE(c.name);
        windowtest::terminateCount = 0;
        bool seen = false;
        whenModal<ErrorPopupWindow>([&](ErrorPopupWindow* popup) {
            seen = true;
            EXPECT_EQ(popup->windowTitle().toStdString(), "Curalis");
            EXPECT_EQ(popup->labelContents()->text().toStdString(), "line1");
            EXPECT_EQ(popup->labelContents()->geometry(), QRect(98, popup->height() - 42 - 102, 380, 102));
            EXPECT_EQ(popup->buttonConfirm()->text().toStdString(), localizable("OK_BUTTON"));
            EXPECT_EQ(popup->buttonCancel()->text().toStdString(), localizable("CANCEL_BUTTON"));
            EXPECT_EQ(popup->windowLevel(), ZKPopupWindowController::kFloatingLevel);
            // Cancel's right edge 1 point right of the middle, OK from the middle.
            EXPECT_NEAR(popup->buttonCancel()->geometry().right() + 1, popup->width() / 2 + 1, 1);
            EXPECT_NEAR(popup->buttonConfirm()->x(), popup->width() / 2, 1);
            // A second request while one popup is shown does not nest a session.
            std::thread([&] { w.showErrorPopupModal("line2", 6); }).join();
            QCoreApplication::processEvents();
            EXPECT_EQ(popup->labelContents()->text().toStdString(), "line1");
            switch (c.how) {
            case How::Ok: QTest::mouseClick(popup->buttonConfirm(), Qt::LeftButton); break;
            case How::Cancel: QTest::mouseClick(popup->buttonCancel(), Qt::LeftButton); break;
            case How::Escape: QTest::keyClick(popup, Qt::Key_Escape); break;
            case How::CloseControl: popup->close(); break;
            }
        });
        std::thread([&] { w.showErrorPopupModal("line1", 6); }).join();
        ASSERT_TRUE(waitFor([&] { return seen && !w.errorWindow()->isVisible(); }));
        EXPECT_EQ(w.errorWindow()->result(), c.code);
        EXPECT_EQ(windowtest::terminateCount.load(), c.terminations);
    }
}

TEST_F(MainWindowTest, RowsKeepArrivingUnderTheProxyPopupAndOkOnlyClosesIt)
{
    MainWindow& w = open();
    runner->outcomes[{DiagnosticSectorList::Proxy, 0}].during = [&] {
        w.mainViewModel()->proxyViewModel().moduleManager().delegate()->showErrorPopupModal(
            localizable("COMMON_MSG_PROXY_CHECK_FAIL"), 6);
    };
    bool rowsArrived = false;
    whenModal<ErrorPopupWindow>([&](ErrorPopupWindow* popup) {
        EXPECT_EQ(popup->labelContents()->text().toStdString(), localizable("COMMON_MSG_PROXY_CHECK_FAIL"));
        // The worker never waits for the user: the whole run lands meanwhile.
        rowsArrived = waitFor([&] { return log().rowCount() == 18 && runFinished(); });
        QTest::mouseClick(popup->buttonConfirm(), Qt::LeftButton);
    });
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return w.errorWindow() && !w.errorWindow()->isVisible() && runFinished(); }));
    EXPECT_TRUE(rowsArrived);
    EXPECT_EQ(w.errorWindow()->result(), 1);
    EXPECT_EQ(windowtest::terminateCount.load(), 0);
}

TEST_F(MainWindowTest, AlertConfirmAndCloseEndTheSessionAndTheNextAlertIsFresh)
{
    MainWindow& w = open();
    int confirmedCode = -1;
    whenModal<QXCommonAlertWC>([&](QXCommonAlertWC* alert) {
        EXPECT_EQ(alert->titleContentLabel()->text().toStdString(), "first");
        EXPECT_EQ(alert->confirmBtn()->text().toStdString(), localizable("OK_BUTTON"));
        QObject::connect(alert, &QDialog::finished, [&](int r) { confirmedCode = r; });
        QTest::mouseClick(alert->confirmBtn(), Qt::LeftButton);
    });
    std::thread([&] { w.showAlertWindow("first", ""); }).join();
    ASSERT_TRUE(waitFor([&] { return confirmedCode != -1; }));
    EXPECT_EQ(confirmedCode, 1);
    EXPECT_EQ(w.alertWindow(), nullptr);

    int closedCode = -1;
    whenModal<QXCommonAlertWC>([&](QXCommonAlertWC* alert) {
        QObject::connect(alert, &QDialog::finished, [&](int r) { closedCode = r; });
        alert->close();  // the close control
    });
    w.showAlertWindow("second", "");
    ASSERT_TRUE(waitFor([&] { return closedCode != -1; }));
    EXPECT_EQ(closedCode, 0);
    ASSERT_TRUE(waitFor([&] { return w.alertWindow() == nullptr; }));

    std::string thirdTitle;
    whenModal<QXCommonAlertWC>([&](QXCommonAlertWC* alert) {
        thirdTitle = alert->titleContentLabel()->text().toStdString();
        QTest::mouseClick(alert->confirmBtn(), Qt::LeftButton);
    });
    w.showAlertWindow(localizable("ERROR_CODE_991"), "");
    ASSERT_TRUE(waitFor([&] { return !thirdTitle.empty() && w.alertWindow() == nullptr; }));
    EXPECT_EQ(thirdTitle, localizable("ERROR_CODE_991"));
}

TEST_F(MainWindowTest, EmptyServerListRaisesTheAlertAndEnablesSaving)
{
    std::filesystem::remove(dir / "kldsvrex.plist");
    MainWindow& w = open();
    std::string title;
    whenModal<QXCommonAlertWC>([&](QXCommonAlertWC* alert) {
        title = alert->titleContentLabel()->text().toStdString();
        QTest::mouseClick(alert->confirmBtn(), Qt::LeftButton);
    });
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !title.empty() && runFinished() && w.saveLogBtn()->isEnabled(); }));
    EXPECT_EQ(title, localizable("COMMON_SERVER_LIST_EMPTY"));
    EXPECT_EQ(log().rowCount(), 0);
}

TEST_F(MainWindowTest, ClosingTheWindowEndsTheProgramAtOnceEvenMidRun)
{
    MainWindow& w = open();
    runner->outcomes[{DiagnosticSectorList::Agent, 0}].during = [&] { gate.arriveAndWait(); };
    QTest::mouseClick(w.startDiagnosisBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return gate.hasArrived(); }));
    w.close();
    EXPECT_EQ(windowtest::terminateCount.load(), 1);  // without waiting for the check
    gate.release();
}

TEST_F(MainWindowTest, ModalWindowsAreCentredOverTheMainWindow)
{
    MainWindow& w = open();
    w.setGeometry(100, 80, 1000, 700);
    QWidget modal;
    modal.resize(300, 200);
    w.showModalInCenter(&modal);
    const QRect main = w.frameGeometry();
    EXPECT_EQ(modal.frameGeometry().x(), main.x() + (main.width() - modal.frameGeometry().width()) / 2);
    EXPECT_EQ(modal.frameGeometry().y(), main.y() + (main.height() - modal.frameGeometry().height()) / 2);
    EXPECT_EQ(MainWindow::popupLabelFrame(1, 200), QRect(98, 200 - 82 - 17, 380, 17));
}

TEST(PopupLevels, TopMostPopupLocksLevelsUntilItsSessionEnds)
{
    ErrorPopupWindow topMost;
    topMost.setIsTopMost(true);
    topMost.ensureWindowLoaded();
    EXPECT_EQ(topMost.windowLevel(), ZKPopupWindowController::kPopUpMenuLevel);
    EXPECT_TRUE(topMost.isSwizzleMode());
    EXPECT_EQ(topMost.collectionBehavior(), 4864);

    QXCommonAlertWC other;
    other.ensureWindowLoaded();  // its level requests are refused while locked
    EXPECT_EQ(other.windowLevel(), 0);
    other.setWindowLevel(8);
    EXPECT_EQ(other.windowLevel(), 0);

    topMost.willStopModalWithCode(1);
    EXPECT_FALSE(ZKPopupWindowController::levelLockOn());
    EXPECT_FALSE(topMost.isSwizzleMode());
    other.setWindowLevel(8);
    EXPECT_EQ(other.windowLevel(), 8);
}

}  // namespace
