#include "UiSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "Bundle.h"
#include "LocalFile.h"
#include "SystemManager.h"
#include "WindowLogger.h"
#include "localizable.h"

QString localizedText(const std::string& key) { return qs(localizable(key)); }

void QtMainQueue::post(curalis::platform::Task task)
{
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

bool QtMainQueue::runsOnThisThread() const { return QThread::currentThread() == context_->thread(); }

namespace {

std::mutex g_handlerMutex;
AppTerminator::Handler g_terminate;
AppRelauncher::Handler g_relaunch;

}  // namespace

void AppTerminator::setHandler(Handler handler)
{
    std::lock_guard lock(g_handlerMutex);
    g_terminate = std::move(handler);
}

void AppTerminator::terminateNow()
{
    Handler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_terminate;
    }
    windowLogger().swiftLogLevel(1, "0", "[MainWindow] terminate");
    if (handler) {
        handler();
        return;
    }
    // The logger writes each line straight to its file; only the console
    // streams hold buffered text.
    std::fflush(nullptr);
    ::_exit(0);
}

void AppRelauncher::setHandler(Handler handler)
{
    std::lock_guard lock(g_handlerMutex);
    g_relaunch = std::move(handler);
}

void AppRelauncher::relaunch()
{
    Handler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_relaunch;
    }
    if (handler) {
        handler();
        return;
    }
    SystemManager::runAppOnPath(SystemManager::getStartupPathUTF8Format());
}

QColor UiColors::warningBackground() { return QColor::fromRgbF(0.992f, 0.851f, 0.71f, 1.0f); }

QColor UiColors::systemRed() { return QColor(255, 59, 48); }

QColor UiColors::progressBlue() { return QColor::fromRgbF(0.0f, 0.282f, 0.729f, 1.0f); }

QColor UiColors::named(const std::string& name, const QColor& fallback)
{
    const auto file = curalis::platform::Bundle::main().pathForResource("NamedColors", "json");
    if (!file)
        return fallback;
    // Read at start-up: a named pipe in its place must not stall the window.
    const auto read = curalis::platform::readRegularFile(*file, curalis::platform::kMaxDataFileSize);
    if (!read.ok())
        return fallback;
    const QJsonObject colors =
        QJsonDocument::fromJson(QByteArray(read.data.data(), static_cast<qsizetype>(read.data.size()))).object();
    const QColor color(colors.value(qs(name)).toString());
    return color.isValid() ? color : fallback;
}

namespace {

QIcon paintStatusIcon(StatusIcon kind)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot(2.5, 2.5, 11, 11);
    switch (kind) {
    case StatusIcon::PartiallyAvailable:
        painter.setPen(QColor(200, 150, 0));
        painter.setBrush(QColor(255, 204, 0));
        break;
    case StatusIcon::Available:
        painter.setPen(QColor(30, 140, 50));
        painter.setBrush(QColor(52, 199, 89));
        break;
    case StatusIcon::Unavailable:
        painter.setPen(QColor(180, 30, 20));
        painter.setBrush(UiColors::systemRed());
        break;
    case StatusIcon::None:
        painter.setPen(QColor(150, 150, 150));
        painter.setBrush(Qt::NoBrush);
        break;
    }
    painter.drawEllipse(dot);
    painter.end();
    return QIcon(pixmap);
}

// The four dots of the application that is running, painted at the first
// request. Touched on the GUI thread only (pixmaps belong to it); released
// as the application object goes, while its platform still exists, so no
// pixmap outlives it and a later application paints its own.
constexpr int kStatusIconCount = static_cast<int>(StatusIcon::None) + 1;
QIcon* g_statusIcons = nullptr;

void releaseStatusIcons()
{
    delete[] g_statusIcons;
    g_statusIcons = nullptr;
}

}  // namespace

QIcon statusIcon(StatusIcon kind)
{
    // Every row and every repaint of the step list asks for its dot: a new
    // pixmap each time would be a new entry in Qt's pixmap cache each time.
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        qWarning("statusIcon: asked for off the GUI thread");
        return {};
    }
    if (!g_statusIcons) {
        g_statusIcons = new QIcon[kStatusIconCount];
        for (int k = 0; k < kStatusIconCount; ++k)
            g_statusIcons[k] = paintStatusIcon(static_cast<StatusIcon>(k));
        qAddPostRoutine(releaseStatusIcons);
    }
    return g_statusIcons[static_cast<int>(kind)];
}
