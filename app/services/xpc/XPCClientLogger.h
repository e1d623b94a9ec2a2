// The logger's client of the log viewer's service: a connect that waits for
// the handshake (or a loss, or the time-out), a connected flag and a delegate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "XPCClientExtend.h"

class XPCClientLoggerDelegate {
public:
    virtual ~XPCClientLoggerDelegate() = default;
    virtual void connected(bool ok) = 0;
    virtual void disconnectedInterrupt() = 0;
    virtual void disconnectedInvalidation() = 0;
    virtual void recvData(const XPCBlob& data) = 0;
};

class XPCClientLogger : public XPCClientExtend {
public:
    static constexpr const char* kServiceName = "com.talmoro.qx.log.viewer.xpc.service";

    XPCClientLogger() = default;
    ~XPCClientLogger() override;

    // Connects to the log viewer's service and waits up to `seconds` for the
    // handshake; returns the connected flag when the wait ends.
    bool connectXPCService(int seconds);
    bool connectXPCService(std::chrono::milliseconds wait, const std::string& serviceName);
    void closeXPCService();
    bool isConnected() const { return connected_.load(); }

    void connected(bool ok) override;
    void disconnectedInterrupt() override;
    void disconnectedInvalidation() override;
    void recvData(const XPCBlob& data) override;

    XPCClientLoggerDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(XPCClientLoggerDelegate* delegate) { delegate_.store(delegate); }

private:
    void endWait();
    std::atomic<bool> connected_{false};
    std::atomic<XPCClientLoggerDelegate*> delegate_{nullptr};
    // The wait of the current connect: every connect opens a new attempt, and
    // a wake-up of an older attempt is ignored.
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    std::uint64_t attempt_ = 0;
    bool woken_ = false;
};
