// The logger's link to the log viewer: forwards every accepted record while
// the viewer is connected, connects when the viewer announces itself alive
// ("NOTI_LOGGER_VIEWER_ALIVE" with the Boolean "isAlive"), and retries every
// 60 s after an alive notice or a lost link.
//
// Connect attempts wait up to 5 s for the handshake; they run on the link's
// own serial queue, so neither the main thread nor a configuring thread ever
// waits for the viewer. Alive notices and timer ticks are handled on that
// queue as well; the client's events only post there.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "LogForwardingSink.h"
#include "XPCClientLogger.h"
#include "platform/Executors.h"
#include "platform/NotifyCenter.h"
#include "platform/TimerService.h"

class LoggerViewerLink : public LogForwardingSink, public XPCClientLoggerDelegate {
public:
    static constexpr const char* kAliveNotification = "NOTI_LOGGER_VIEWER_ALIVE";

    struct Options {
        std::chrono::milliseconds retryInterval{std::chrono::seconds(60)};
        std::chrono::milliseconds connectWait{std::chrono::seconds(5)};
        std::string serviceName = XPCClientLogger::kServiceName;
    };

    LoggerViewerLink() : LoggerViewerLink(Options{}) {}
    explicit LoggerViewerLink(Options options);
    ~LoggerViewerLink() override;
    LoggerViewerLink(const LoggerViewerLink&) = delete;
    LoggerViewerLink& operator=(const LoggerViewerLink&) = delete;

    // LogForwardingSink
    bool isConnected() const override { return client_.isConnected(); }
    void sendLogRecord(const std::string& appName, const std::string& record) override;
    void tryConnect() override;

    // The double archive of one record: XPCLoggerSendData inside XPCLoggerProtocol.
    static XPCBlob createLoggerSendData(const std::string& appName, const std::string& record);
    static XPCBlob createLoggerProtocol(const XPCBlob& sendData);

    // The alive notice's handler (runs on the link queue).
    void LoggerViewerAlive(const nlohmann::json& userInfo);

    bool viewerAlive() const { return alive_.load(); }
    bool retryTimerRunning() const { return timer_.load() != 0; }
    // Connect attempts made so far (tests watch the retry timer with it).
    unsigned connectAttempts() const { return attempts_.load(); }
    // Waits until the link queue has handled everything posted before.
    void drain();

    // XPCClientLoggerDelegate (on the client's event queue)
    void connected(bool ok) override;
    void disconnectedInterrupt() override;
    void disconnectedInvalidation() override;
    void recvData(const XPCBlob&) override {}

private:
    void xpcTryConnect();
    void startRetryTimer();
    void stopRetryTimer();

    Options options_;
    XPCClientLogger client_;
    std::atomic<bool> alive_{false};
    std::atomic<curalis::platform::TimerService::TimerId> timer_{0};
    std::atomic<unsigned> attempts_{0};
    curalis::platform::NotifyCenter::ObserverId observer_ = 0;
    // Last: drained first on destruction, while everything it touches lives.
    curalis::platform::SerialExecutor queue_{"com.talmoro.logger.viewer.link.serial"};
};
