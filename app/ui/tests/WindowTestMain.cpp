// Test program of the window classes: one QApplication (offscreen) for the
// whole run, the main queue bound to its event loop, the user's folders in a
// temporary place (logs go to the user's private temporary folder, as in
// the program, since library threads may still write when the run ends),
// and ending/relaunching the program replaced by counters.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Executors.h"
#include "UiSupport.h"
#include "WindowTestSupport.h"

namespace windowtest {

std::atomic<int> terminateCount{0};
std::atomic<int> relaunchCount{0};

}  // namespace windowtest

int main(int argc, char** argv)
{
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("curalis-window-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "runtime");
    ::chmod(home.c_str(), 0700);
    ::chmod((home / "runtime").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    ::setenv("LANGUAGE", "en", 1);

    QApplication app(argc, argv);
    QtMainQueue mainQueue(&app);
    curalis::platform::setMainQueue(&mainQueue);
    AppTerminator::setHandler([] { ++windowtest::terminateCount; });
    AppRelauncher::setHandler([] { ++windowtest::relaunchCount; });

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    curalis::platform::setMainQueue(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
