/*
 * Wraps the manager-backed client with a blocking connect. Each call opens a numbered wait, starts
 * the connect and sleeps until one of three things happens: a handshake or loss event wakes it, a
 * newer connect replaces it, or the time runs out. Every link event updates the connected flag,
 * wakes the wait and is then passed on to the delegate.
 */
#include "XPCClientLogger.h"

XPCClientLogger::~XPCClientLogger()
{
    manager().setDelegate(nullptr);
    manager().disconnect();
}

bool XPCClientLogger::connectXPCService(int seconds)
{
    return connectXPCService(std::chrono::seconds(seconds), kServiceName);
}

bool XPCClientLogger::connectXPCService(std::chrono::milliseconds wait, const std::string& serviceName)
{
    std::uint64_t attempt;
    {
        std::lock_guard lock(waitMutex_);
        connected_.store(false);
        attempt = ++attempt_;
        woken_ = false;
    }
    // Events of the links before this connect are dropped by the manager, so
    // only this attempt's handshake or loss can end the wait.
    clientConnect(serviceName);
    // woken_ was cleared before clientConnect, so an event that lands before the wait begins still
    // ends it, because wait_for checks the predicate first.
    std::unique_lock lock(waitMutex_);
    waitCv_.wait_for(lock, wait, [&] { return woken_ || attempt_ != attempt; });
    // After a time-out this is false unless a connected(true) event arrived in the meantime.
    return connected_.load();
}

void XPCClientLogger::endWait()
{
    std::lock_guard lock(waitMutex_);
    woken_ = true;
    waitCv_.notify_all();
}

void XPCClientLogger::closeXPCService()
{
    clientDisconnect();
    connected_.store(false);
}

void XPCClientLogger::connected(bool ok)
{
    XPCClientExtend::connected(ok);
    connected_.store(ok);
    endWait();
    if (auto* d = delegate()) {
        d->connected(ok);
    }
}

void XPCClientLogger::disconnectedInterrupt()
{
    XPCClientExtend::disconnectedInterrupt();
    connected_.store(false);
    endWait();
    if (auto* d = delegate()) {
        d->disconnectedInterrupt();
    }
}

void XPCClientLogger::disconnectedInvalidation()
{
    XPCClientExtend::disconnectedInvalidation();
    connected_.store(false);
    endWait();
    if (auto* d = delegate()) {
        d->disconnectedInvalidation();
    }
}

void XPCClientLogger::recvData(const XPCBlob& data)
{
    XPCClientExtend::recvData(data);
    if (auto* d = delegate()) {
        d->recvData(data);
    }
}
