// Where the logger hands each accepted record for the log viewer. The
// viewer link implements it; without one (or while it reports itself not
// connected) records are simply not forwarded.
#pragma once

#include <string>

class LogForwardingSink {
public:
    virtual ~LogForwardingSink() = default;
    // Called on the logger's forwarding queue, in record order.
    virtual bool isConnected() const = 0;
    // Sends one record under the application's viewer name (appKey).
    virtual void sendLogRecord(const std::string& appName, const std::string& record) = 0;
    // One connect attempt, made at every configuration. Must not block the
    // caller: the link does its waiting on its own executor.
    virtual void tryConnect() {}
};
