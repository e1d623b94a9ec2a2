#include "LoggerViewerLink.h"

#include "XPCLoggerProtocol.h"
#include "XPCLoggerSendData.h"

using curalis::platform::NotifyCenter;
using curalis::platform::TimerService;

LoggerViewerLink::LoggerViewerLink(Options options) : options_(std::move(options))
{
    client_.setDelegate(this);
    observer_ = NotifyCenter::shared().addObserver(
        kAliveNotification, [this](const std::string&, const nlohmann::json& info) { LoggerViewerAlive(info); },
        &queue_);
}

LoggerViewerLink::~LoggerViewerLink()
{
    NotifyCenter::shared().removeObserver(observer_);
    client_.setDelegate(nullptr);
    stopRetryTimer();
    queue_.sync([] {});
    stopRetryTimer();  // a tick handled just now may have started one
    client_.closeXPCService();
}

void LoggerViewerLink::sendLogRecord(const std::string& appName, const std::string& record)
{
    client_.sendDataToService(createLoggerProtocol(createLoggerSendData(appName, record)));
}

XPCBlob LoggerViewerLink::createLoggerSendData(const std::string& appName, const std::string& record)
{
    return XPCLoggerSendData{appName, record}.archive();
}

XPCBlob LoggerViewerLink::createLoggerProtocol(const XPCBlob& sendData)
{
    return XPCLoggerProtocol{0, 0, sendData}.archive();
}

void LoggerViewerLink::tryConnect()
{
    queue_.post([this] { xpcTryConnect(); });
}

void LoggerViewerLink::drain()
{
    queue_.sync([] {});
}

void LoggerViewerLink::LoggerViewerAlive(const nlohmann::json& userInfo)
{
    xpc_archive::console("LoggerViewerAlive:");
    const auto it = userInfo.find("isAlive");
    if (it == userInfo.end() || !it->is_boolean()) {
        return;  // not a notice we understand
    }
    alive_.store(it->get<bool>());
    if (alive_.load() && timer_.load() == 0) {
        xpcTryConnect();  // a failed attempt starts the retry timer
    }
}

void LoggerViewerLink::xpcTryConnect()
{
    // A live link is kept: connecting again would drop it with the lines
    // still travelling on it (a late timer tick or a second alive notice).
    if (client_.isConnected()) {
        return;
    }
    xpc_archive::console("xpcTryConnect");
    attempts_.fetch_add(1);
    // A connect that fails without any event (a service that accepts and
    // never answers the handshake) restarts the timer as a lost link does;
    // otherwise nothing would ever try again.
    if (!client_.connectXPCService(options_.connectWait, options_.serviceName) && !client_.isConnected()) {
        startRetryTimer();
    }
}

void LoggerViewerLink::startRetryTimer()
{
    stopRetryTimer();
    timer_.store(TimerService::shared().schedule(
        options_.retryInterval, [this] { xpcTryConnect(); }, options_.retryInterval, &queue_));
}

void LoggerViewerLink::stopRetryTimer()
{
    if (const auto id = timer_.exchange(0); id != 0) {
        TimerService::shared().cancel(id);
    }
}

void LoggerViewerLink::connected(bool ok)
{
    xpc_archive::console("connected:");
    xpc_archive::console(ok ? "connect success" : "connect fail");
    queue_.post([this, ok] {
        if (ok || !alive_.load()) {
            stopRetryTimer();
        }
    });
}

void LoggerViewerLink::disconnectedInterrupt()
{
    queue_.post([this] { startRetryTimer(); });
}

void LoggerViewerLink::disconnectedInvalidation()
{
    queue_.post([this] { startRetryTimer(); });
}
