// The Session sector's check: can a TCP connection to the session server be
// opened, directly or through the proxy tunnel, within 10 s. It does not
// speak the session protocol; the connection is closed before the check
// returns.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "manager/ServerCheckModule.h"
#include "proxy/ProxyModule.h"
#include "session/SessionConfig.h"
#include "session/ZKBaseSocketClient.h"

class SessionCheckModule : public ServerCheckModule, public ZKBaseSocketClientDelegate {
public:
    SessionCheckModule() = default;
    explicit SessionCheckModule(ProxyModule::Environment environment) : environment_(std::move(environment)) {}

    // The manager has checked that host and port are present.
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

    // One connect attempt with the configuration given; waits at most
    // waitLimit() and returns whether the connection stood.
    bool sessionCheck(const SessionConfig& config, const std::string& host, const std::string& port);

    // 1 after a direct connect failed, else 0.
    int errorCode() const { return _session_server_error; }
    bool isTimeout() const { return _isTimeout; }
    void setIsTimeout(bool value) { _isTimeout = value; }

    std::chrono::milliseconds waitLimit() const { return waitLimit_; }
    void setWaitLimit(std::chrono::milliseconds limit) { waitLimit_ = limit; }

    // The check only opens and closes; packets and errors are not used.
    void recvRawData(const std::vector<std::uint8_t>&) override {}
    void socketError(const SocketErrorRecord&) override {}

private:
    ProxyModule::Environment environment_;
    std::chrono::milliseconds waitLimit_{10000};
    int _session_server_error = 0;
    bool _isTimeout = false;
};
