// Shared pieces of the window tests.
#pragma once

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace windowtest {

extern std::atomic<int> terminateCount;
extern std::atomic<int> relaunchCount;

// Runs events until `done` holds (at most `ms`); returns done().
inline bool waitFor(const std::function<bool()>& done, int ms = 10000)
{
    return QTest::qWaitFor(done, ms);
}

// Once a modal widget of type T shows, hands it to `act` (on the main loop).
template <typename T>
void whenModal(std::function<void(T*)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

// A file browser found first in PATH while this object lives: it writes
// the folder it was asked to open into opened() (one line per argument).
class StubFileBrowser {
public:
    explicit StubFileBrowser(const std::filesystem::path& dir) : dir_(dir)
    {
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        std::filesystem::create_directories(dir_ / "bin");
        const std::string part = (dir_ / "opened.part").string();
        std::ofstream(dir_ / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << part << "\"\nmv \"" << part
                                              << "\" \"" << opened().string() << "\"\n";
        ::chmod((dir_ / "bin/xdg-open").c_str(), 0755);
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    }
    ~StubFileBrowser() { ::setenv("PATH", savedPath_.c_str(), 1); }
    StubFileBrowser(const StubFileBrowser&) = delete;
    StubFileBrowser& operator=(const StubFileBrowser&) = delete;

    std::filesystem::path opened() const { return dir_ / "opened"; }

private:
    std::filesystem::path dir_;
    std::string savedPath_;
};

}  // namespace windowtest
