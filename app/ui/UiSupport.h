// Small pieces every window class shares: text conversion, posting work to
// the main thread in order, the Qt-bound main queue, ending the program at
// once, relaunching it, and the window's colours and status icons.
#pragma once

#include <QColor>
#include <QIcon>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

#include "Executors.h"

inline QString qs(const std::string& text) { return QString::fromStdString(text); }
QString localizedText(const std::string& key);

// Runs `fn` on the main thread after the events already posted; dropped when
// `receiver` is destroyed first. Safe from any thread.
template <typename F>
void postToMain(QObject* receiver, F&& fn)
{
    QMetaObject::invokeMethod(receiver, std::forward<F>(fn), Qt::QueuedConnection);
}

// The platform's main queue, driven by Qt's event loop.
class QtMainQueue final : public curalis::platform::MainQueue {
public:
    explicit QtMainQueue(QObject* context) : context_(context) {}
    void post(curalis::platform::Task task) override;

protected:
    bool runsOnThisThread() const override;

private:
    QObject* context_;
};

// Ends the program at once: the logger's last line and the console are
// flushed, then the process exits without joining threads or running
// destructors (a running check may hold threads that never end quickly).
namespace AppTerminator {
using Handler = std::function<void()>;
void terminateNow();
// Tests replace the exit; an empty handler restores it.
void setHandler(Handler handler);
}  // namespace AppTerminator

// Starts a new instance of the program from its bundle.
namespace AppRelauncher {
using Handler = std::function<void()>;
void relaunch();
void setHandler(Handler handler);
}  // namespace AppRelauncher

namespace UiColors {
// Background of a flagged row: red 0.992, green 0.851, blue 0.71.
QColor warningBackground();
// The system's red text colour.
QColor systemRed();
// A named colour of the bundle's "NamedColors.json"; `fallback` when absent.
QColor named(const std::string& name, const QColor& fallback);
// The progress ring's blue: red 0, green 0.282, blue 0.729.
QColor progressBlue();
}  // namespace UiColors

// Status dots of the step list: each painted once for the application and
// the same icon handed out at every request. GUI thread only (a null icon,
// and a warning, elsewhere).
enum class StatusIcon { PartiallyAvailable, Available, Unavailable, None };
QIcon statusIcon(StatusIcon kind);
