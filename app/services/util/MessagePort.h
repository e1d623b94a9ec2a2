// A request/reply channel between processes under a port name: the service
// answers every request with what its delegate returns; the client waits at
// most 3 s to send and 3 s for the reply. The port is a local service socket
// (peers checked as for every local link).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LocalIpc.h"

using MessagePortData = std::vector<std::uint8_t>;

class MessagePortServiceDelegate {
public:
    virtual ~MessagePortServiceDelegate() = default;
    // none answers with empty data.
    virtual std::optional<MessagePortData> responseFromRequestData(const MessagePortData& request) = 0;
};

class MessagePortService {
public:
    MessagePortService();
    ~MessagePortService();
    MessagePortService(const MessagePortService&) = delete;
    MessagePortService& operator=(const MessagePortService&) = delete;

    // Publishes the port; false when the name is taken or unusable.
    bool startServiceWithName(const std::string& portName);
    void stopService();
    MessagePortData getResponseDataFromRequest(const MessagePortData& request);

    void setDelegate(MessagePortServiceDelegate* delegate);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<curalis::platform::IpcListener> listener_;
};

class MessagePortClient {
public:
    static constexpr std::chrono::milliseconds kSendTimeout{3000};
    static constexpr std::chrono::milliseconds kReceiveTimeout{3000};

    ~MessagePortClient();
    // true when a service holds the port.
    bool connectService(const std::string& portName);
    void disconnectService();
    // 0 sent (with `waitResponse`, the reply stored in `response` when one
    // came), 1 not connected, 2 the send timed out, 3 any other failure
    // (no reply in time, the port went away, a transport error).
    std::int64_t sendMessagePortData(const MessagePortData& data, bool waitResponse,
                                     MessagePortData* response = nullptr);

private:
    std::mutex mutex_;
    std::shared_ptr<curalis::platform::IpcConnection> remote_;
};
