// The older generation of the library, in which the service is a hub: it
// routes data and listener endpoints between clients by id, tells every
// client when another joins or leaves, and gives a newcomer the list of the
// others. Every routed message names its real sender: the id the sending
// link registered with. The hub shares the transport, the peer check and
// the id rule (an id ends in "_<pid>") with QXXPCServiceManager.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "XPCArchive.h"
#include "XPCClientLink.h"
#include "XPCEndpoint.h"
#include "platform/LocalIpc.h"

// Facts about one hub client (as QXXPCClientInfo, with clientId).
struct XPCClientInfo {
    std::int32_t processUID = 0;
    std::int32_t processUserGID = 0;
    std::int32_t ProcessID = 0;
    std::string clientId;
    std::string processUser;
    std::string processName;
    bool operator==(const XPCClientInfo&) const = default;
};

using XPCHubReply = std::function<void(bool ok, const std::vector<std::string>& list)>;

class XPCServiceManagerDelegate {
public:
    virtual ~XPCServiceManagerDelegate() = default;
    virtual void connectedClientInfo(const XPCClientInfo& info) = 0;
    virtual void disconnectedInterruptClientInfo(const std::optional<XPCClientInfo>& info) = 0;
    virtual void disconnectedInvalidationClientInfo(const std::optional<XPCClientInfo>& info) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& fromClientId) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& fromClientId, const XPCHubReply& reply)
    {
        reply(false, {});
    }
};

class XPCServiceManager : public std::enable_shared_from_this<XPCServiceManager> {
public:
    static std::shared_ptr<XPCServiceManager> create();
    ~XPCServiceManager();
    XPCServiceManager(const XPCServiceManager&) = delete;
    XPCServiceManager& operator=(const XPCServiceManager&) = delete;

    bool startServiceWithId(const std::string& serviceName);
    bool startServiceAnonymous();
    void stopService();
    XPCListenerEndpoint getListenerEndpoint() const;

    void addClient(std::shared_ptr<curalis::platform::IpcConnection> link, const std::string& key);
    std::vector<std::string> getClientList() const;
    // serviceNotifyData to one client; false when it is not registered or the send failed.
    bool sendData(const XPCBlob& data, const std::string& toClientId);
    std::optional<std::string> getClientIdFromConnection(const curalis::platform::IpcConnection* link) const;
    std::optional<XPCClientInfo> getClientInfoFromId(const std::string& id) const;
    std::vector<std::string> getAllClientsIgnoreClientId(const std::string& id) const;
    std::vector<XPCClientInfo> clientInfoList() const;
    static bool validateAudit(const curalis::platform::IpcConnection* link);

    void setDelegate(XPCServiceManagerDelegate* delegate) { delegate_.store(delegate); }

private:
    XPCServiceManager() = default;
    bool startListener(std::unique_ptr<curalis::platform::IpcListener> listener);
    curalis::platform::IpcListener::AcceptHandler acceptHandler();
    void accept(std::shared_ptr<curalis::platform::IpcConnection> link);
    void handshakeReply(const std::shared_ptr<curalis::platform::IpcConnection>& link,
                        std::optional<curalis::platform::IpcReply> reply);
    void request(const std::shared_ptr<curalis::platform::IpcConnection>& link, curalis::platform::IpcRequest& r);
    void lost(const curalis::platform::IpcConnection* link, curalis::platform::IpcCloseReason reason);
    std::shared_ptr<curalis::platform::IpcConnection> linkOf(const std::string& id) const;
    std::vector<std::shared_ptr<curalis::platform::IpcConnection>> linksExcept(const std::string& id) const;

    mutable std::mutex mutex_;
    std::unique_ptr<curalis::platform::IpcListener> listener_;
    std::map<std::string, std::shared_ptr<curalis::platform::IpcConnection>> table_;
    std::vector<std::shared_ptr<curalis::platform::IpcConnection>> accepted_;
    std::vector<XPCClientInfo> clientInfoList_;
    std::atomic<XPCServiceManagerDelegate*> delegate_{nullptr};
};

class XPCClientManagerDelegate {
public:
    virtual ~XPCClientManagerDelegate() = default;
    virtual void connected(const std::vector<std::string>& otherClients) = 0;
    virtual void disconnectedInterrupt() = 0;
    virtual void disconnectedInvalidation() = 0;
    virtual void recvDataFromService(const XPCBlob& data) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& fromClient) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& fromClient, const XPCHubReply& reply)
    {
        reply(false, {});
    }
    virtual void recvEPointer(const XPCListenerEndpoint& endpoint, const std::string& fromClient) = 0;
    virtual void connectedClientId(const std::string& id) = 0;
    virtual void disconnectedClientId(const std::string& id) = 0;
};

// A hub client; its link's generations and the order of its delegate
// events are XPCClientLink's.
class XPCClientManager : public XPCClientLink<XPCClientManager, XPCClientManagerDelegate> {
public:
    static std::shared_ptr<XPCClientManager> initWithIdentifier(const std::string& identifier);

    void connectServiceId(const std::string& serviceName);
    void connectWithListenerEndpoint(const XPCListenerEndpoint& endpoint);

    bool sendDataToService(const XPCBlob& data);
    // The reply gets (false, {}) when the link ends or nobody answers.
    void sendDataToService(const XPCBlob& data, const XPCHubReply& response);
    bool sendData(const XPCBlob& data, const std::string& toClientId);
    void sendData(const XPCBlob& data, const std::string& toClientId, const XPCHubReply& response);
    bool sendDataToAll(const XPCBlob& data);
    bool sendEPointer(const XPCListenerEndpoint& endpoint, const std::string& toClient);
    // Asks the hub for the other clients; the answer becomes otherClientList
    // and goes to the delegate's connected().
    void asyncConnect();

    std::vector<std::string> otherClientList() const;

private:
    friend class XPCClientLink<XPCClientManager, XPCClientManagerDelegate>;
    static constexpr bool kTraceLinks = false;

    explicit XPCClientManager(std::string identifier) : XPCClientLink(std::move(identifier)) {}
    void handleRequest(std::uint64_t generation, curalis::platform::IpcRequest& request);
    void withReply(const std::string& method, const nlohmann::json& args, const XPCHubReply& response);

    std::vector<std::string> otherClientList_;  // under mutex_
};
