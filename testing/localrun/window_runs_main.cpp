// curalis-window-runs: the program's window, made as the program makes it
// (AppDelegate), pressed Start run after run in one process, and after each
// whole run what the process holds: open descriptors, threads, heap in use
// (malloc's count) and resident size. For looking at what grows from run to
// run; curalis-local-run --runs N starts it against the local servers.
//   curalis-window-runs [--runs N] [--run-limit SECONDS]
// Modal windows that come up during a run (an error popup, an alert) are
// closed with their close control, as a user would, and counted. Exit
// status 0 when every run ended, 1 when one did not end within its limit or
// the program asked to end, 2 for a usage error.
#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "AppDelegate.h"
#include "DiagnosticTableModels.h"
#include "DiagnosticViewControllers.h"
#include "Executors.h"
#include "MainWindow.h"
#include "UiSupport.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Holdings {
    int descriptors = 0;
    int threads = 0;
    std::size_t heap = 0;  // bytes malloc has handed out and not had back
    long rssKb = 0;
    bool operator==(const Holdings& o) const { return descriptors == o.descriptors && threads == o.threads; }
};

int entries(const char* folder)
{
    int n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++n;
    return n;
}

Holdings holdings()
{
    Holdings h;
    h.descriptors = entries("/proc/self/fd") - 1;  // less the one that lists them
    h.threads = entries("/proc/self/task");
    const struct mallinfo2 info = ::mallinfo2();
    h.heap = info.uordblks + info.hblkhd;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            h.rssKb = std::atol(line.c_str() + 6);
    return h;
}

// Runs the event loop until `done` holds or `limit` has passed; returns done().
bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = SteadyClock::now() + limit;
    while (!done() && SteadyClock::now() < end) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// What the process holds once it has stopped changing for a second (a
// gateway item's sessions are torn down after the check has returned), or
// after ten seconds.
Holdings settledHoldings()
{
    Holdings last = holdings();
    auto stableSince = SteadyClock::now();
    runEventsUntil(
        [&] {
            const Holdings now = holdings();
            if (!(now == last)) {
                last = now;
                stableSince = SteadyClock::now();
            }
            return SteadyClock::now() - stableSince >= std::chrono::seconds(1);
        },
        std::chrono::seconds(10));
    return holdings();
}

double mb(std::size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// One letter per step, in run order: G green, R red, - not reached.
std::string steps(MainWindow& window)
{
    std::string out;
    StepListModel* model = window.diagnosticListViewController()->model();
    for (int r = 0; r < model->rowCount(); ++r) {
        const DiagnosticStatus s = model->status(r);
        out += s == DiagnosticStatus::Completed ? 'G' : s == DiagnosticStatus::Error ? 'R' : '-';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 100;
    int runLimit = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--runs" || arg == "--run-limit") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (value < 1) {
                std::fprintf(stderr, "%s wants a number above 0\n", arg.c_str());
                return 2;
            }
            (arg == "--runs" ? runs : runLimit) = value;
        } else {
            std::fputs("usage: curalis-window-runs [--runs N] [--run-limit SECONDS]\n", stderr);
            return 2;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("CuralisFVMac"));
    QtMainQueue mainQueue(&app);
    curalis::platform::setMainQueue(&mainQueue);
    bool endAsked = false;
    AppTerminator::setHandler([&endAsked] { endAsked = true; });
    AppRelauncher::setHandler([] {});

    int modalsClosed = 0;
    int result = 0;
    {
        AppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        MainWindow* window = delegate.mainWindow();
        if (!window) {
            std::fputs("curalis-window-runs: no main window\n", stderr);
            return 1;
        }
        QTimer closeModals;
        QObject::connect(&closeModals, &QTimer::timeout, [&modalsClosed] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                modal->close();
                ++modalsClosed;
            }
        });
        closeModals.start(100);

        const QString startTitle = localizedText("CMD_BTN_TITLE_START");
        runEventsUntil([&] { return window->isVisible(); }, std::chrono::seconds(10));
        const Holdings first = settledHoldings();
        std::printf("curalis-window-runs: before run 1: %d descriptors, %d threads, heap %.2f MB, resident %.1f MB\n", first.descriptors,
                    first.threads, mb(first.heap), double(first.rssKb) / 1024.0);
        std::fflush(stdout);
        Holdings afterTenth{};
        Holdings last{};
        for (int run = 1; run <= runs && result == 0; ++run) {
            const auto began = SteadyClock::now();
            window->startDiagnosisBtn()->click();
            const bool ended = runEventsUntil(
                [&] {
                    return endAsked
                           || (!window->worker().isRunning() && window->startDiagnosisBtn()->text() == startTitle);
                },
                std::chrono::seconds(runLimit));
            const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
            if (endAsked) {
                std::printf("curalis-window-runs: run %d: the program asked to end\n", run);
                result = 1;
                break;
            }
            if (!ended) {
                std::printf("curalis-window-runs: run %d: did not end within %d s\n", run, runLimit);
                result = 1;
                break;
            }
            last = settledHoldings();
            if (run == std::min(10, runs))
                afterTenth = last;
            std::printf("curalis-window-runs: run %d: %s %.1f s; %d descriptors, %d threads, heap %.2f MB, resident %.1f MB\n", run,
                        steps(*window).c_str(), seconds, last.descriptors, last.threads, mb(last.heap),
                        double(last.rssKb) / 1024.0);
            std::fflush(stdout);
        }
        closeModals.stop();
        if (result == 0 && runs > 10)
            std::printf("curalis-window-runs: from run 10 to run %d: descriptors %+d, threads %+d, heap %+.2f MB, resident %+.1f MB; "
                        "%d modal windows closed\n",
                        runs, last.descriptors - afterTenth.descriptors, last.threads - afterTenth.threads,
                        mb(last.heap) - mb(afterTenth.heap), double(last.rssKb - afterTenth.rssKb) / 1024.0,
                        modalsClosed);
        // As the program ends: no thread is joined and no window destroyed
        // (a check's tear-down may still be blocked on the network); the
        // console is flushed and the process ends.
        std::fflush(nullptr);
        std::_Exit(result);
    }
}
