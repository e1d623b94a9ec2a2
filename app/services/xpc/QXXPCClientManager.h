// One client link to a service: connect by name or through an endpoint, the
// handshake the service starts, and data blobs both ways.
//
// Every connect makes a new link and closes the previous one; events carry
// the generation of their link and are dropped once a newer connect (or a
// disconnect) has begun, so a late loss of an old link never disturbs the
// current one. Delegate events arrive in order on one serial queue shared by
// all client managers (a delegate may drop its manager from there).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "XPCArchive.h"
#include "XPCEndpoint.h"
#include "platform/Executors.h"
#include "platform/LocalIpc.h"

class QXXPCClientManagerDelegate {
public:
    virtual ~QXXPCClientManagerDelegate() = default;
    virtual void connected(bool ok) = 0;
    virtual void disconnectedInterrupt() = 0;
    virtual void disconnectedInvalidation() = 0;
    virtual void recvData(const XPCBlob& data) = 0;
};

class QXXPCClientManager : public std::enable_shared_from_this<QXXPCClientManager> {
public:
    // The client id the handshake answers with.
    static std::shared_ptr<QXXPCClientManager> initWithIdentifier(const std::string& identifier);
    ~QXXPCClientManager();
    QXXPCClientManager(const QXXPCClientManager&) = delete;
    QXXPCClientManager& operator=(const QXXPCClientManager&) = delete;

    // A failed connect is told to the delegate as an invalidation.
    void connectServiceId(const std::string& serviceName);
    void connectAnonymous(const XPCListenerEndpoint& endpoint);
    // Closes the link. The client id is kept, so a later connect can still
    // identify itself.
    void disconnect();

    // clientSendData to the service; false when no link is up or the send failed.
    bool sendData(const XPCBlob& data);
    // No service answers data with a reply: the reply is completed with none at once.
    void sendData(const XPCBlob& data, const std::function<void(std::optional<XPCBlob>)>& reply);
    // Asks the service for a listener endpoint for `key`; the reply gets none
    // when the service has none or the link ends.
    void sendRoomKey(const std::string& key, const std::function<void(XPCListenerEndpoint)>& reply);

    QXXPCClientManagerDelegate* delegate() const;
    void setDelegate(QXXPCClientManagerDelegate* delegate);
    std::string serviceInternalId() const;
    std::string clientIdentifier() const;
    bool hasLink() const;

private:
    explicit QXXPCClientManager(std::string identifier);
    void adoptLink(std::shared_ptr<curalis::platform::IpcConnection> link, curalis::platform::IpcError error);
    void handleRequest(std::uint64_t generation, curalis::platform::IpcRequest& request);
    void deliver(std::uint64_t generation, std::function<void(QXXPCClientManagerDelegate&)> event);

    mutable std::mutex mutex_;
    std::shared_ptr<curalis::platform::IpcConnection> connection_;
    std::uint64_t generation_ = 0;
    std::string identifier_;
    std::string serviceInternalId_;
    std::recursive_mutex deliveryMutex_;
    QXXPCClientManagerDelegate* delegate_ = nullptr;
};
