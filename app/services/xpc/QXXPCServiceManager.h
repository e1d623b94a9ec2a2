// The service side: a listener (by name or anonymous), the handshake that
// registers each client under its id, the client table with facts about each
// peer, and sends to one client or to all.
//
// Every peer is checked at acceptance (same uid or root), and a client id
// must end in "_<pid>" with the peer's real process id, so no other process
// can take a client's id. Every table access holds the table lock; no
// delegate is called and no link is closed while it is held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXXPCClientInfo.h"
#include "XPCArchive.h"
#include "XPCEndpoint.h"
#include "platform/LocalIpc.h"

class QXXPCServiceManagerDelegate {
public:
    virtual ~QXXPCServiceManagerDelegate() = default;
    virtual void connectedClientInfo(const QXXPCClientInfo& info) = 0;
    virtual void disconnectedInterruptClientInfo(const std::optional<QXXPCClientInfo>& info) = 0;
    virtual void disconnectedInvalidationClientInfo(const std::optional<QXXPCClientInfo>& info) = 0;
    virtual void errorClientAccessDeny(const std::string& text) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& xpcClientId) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& xpcClientId,
                          const std::function<void(std::optional<XPCBlob>)>& reply)
    {
        if (reply) {
            reply(std::nullopt);
        }
    }
    // The reply gets none when there is no endpoint for the key.
    virtual void recvRequestRoomEndpoint(const std::string& key, const std::function<void(XPCListenerEndpoint)>& reply)
    {
        if (reply) {
            reply(nullptr);
        }
    }
};

class QXXPCServiceManager : public std::enable_shared_from_this<QXXPCServiceManager> {
public:
    static std::shared_ptr<QXXPCServiceManager> create();
    ~QXXPCServiceManager();
    QXXPCServiceManager(const QXXPCServiceManager&) = delete;
    QXXPCServiceManager& operator=(const QXXPCServiceManager&) = delete;

    // "QX_XPC_SERVICE_%d" with our process id.
    static std::string makeServiceInstanceId();

    bool startServiceWithId(const std::string& serviceName);
    // The same under an explicit socket path (tests, other folders).
    bool startServiceAtPath(const std::string& socketPath);
    bool startServiceWithAnonymous();
    // Stops listening, drops the tables and closes every accepted link.
    void stopService();
    XPCListenerEndpoint getServiceEndpoint() const;

    // false when the id is not registered or its link is gone.
    bool sendData(const XPCBlob& data, const std::string& toXPCClientId);
    // Returns how many clients it reached.
    std::size_t sendToAllWithData(const XPCBlob& data);
    std::optional<std::string> getClientIdFromConnection(const curalis::platform::IpcConnection* link) const;
    // The latest entry registered under the id.
    std::optional<QXXPCClientInfo> getClientInfoFromId(const std::string& id) const;
    std::vector<std::string> getAllClientsIgnoreClientId(const std::string& id) const;
    std::vector<QXXPCClientInfo> clientInfoList() const;
    std::string serviceInstanceId() const;
    // The uid check of acceptance, for a link made elsewhere.
    static bool validateAudit(const curalis::platform::IpcConnection* link);

    void setDelegate(QXXPCServiceManagerDelegate* delegate);

private:
    QXXPCServiceManager() = default;
    // The instance id is set before `listen` makes the listener, which
    // accepts at once: a client that connects at that moment gets the
    // handshake with the id, never an empty one (which it refuses).
    bool startListener(const std::function<std::unique_ptr<curalis::platform::IpcListener>()>& listen);
    curalis::platform::IpcListener::AcceptHandler acceptHandler();
    curalis::platform::IpcListener::RefusedHandler refusedHandler();
    void accept(std::shared_ptr<curalis::platform::IpcConnection> link);
    void handshakeReply(const std::weak_ptr<curalis::platform::IpcConnection>& weakLink,
                        std::optional<curalis::platform::IpcReply> reply);
    void request(const std::weak_ptr<curalis::platform::IpcConnection>& weakLink,
                 curalis::platform::IpcRequest& request);
    void lost(const curalis::platform::IpcConnection* link, curalis::platform::IpcCloseReason reason);
    template <typename F>
    void notify(F&& f);

    mutable std::mutex mutex_;  // the connection lock: table, info list, listener
    std::unique_ptr<curalis::platform::IpcListener> listener_;
    std::map<std::string, std::shared_ptr<curalis::platform::IpcConnection>> table_;
    std::vector<std::shared_ptr<curalis::platform::IpcConnection>> accepted_;
    std::vector<QXXPCClientInfo> clientInfoList_;
    std::string serviceInstanceId_;
    std::atomic<QXXPCServiceManagerDelegate*> delegate_{nullptr};
};
