// One client link to a service: connect by name or through an endpoint, the
// handshake the service starts, and data blobs both ways. The link's
// generations and the order of delegate events are XPCClientLink's.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "XPCArchive.h"
#include "XPCClientLink.h"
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

class QXXPCClientManager : public XPCClientLink<QXXPCClientManager, QXXPCClientManagerDelegate> {
public:
    // The client id the handshake answers with.
    static std::shared_ptr<QXXPCClientManager> initWithIdentifier(const std::string& identifier);

    // A failed connect is told to the delegate as an invalidation.
    void connectServiceId(const std::string& serviceName);
    void connectAnonymous(const XPCListenerEndpoint& endpoint);

    // clientSendData to the service; false when no link is up or the send failed.
    bool sendData(const XPCBlob& data);
    // No service answers data with a reply: the reply is completed with none at once.
    void sendData(const XPCBlob& data, const std::function<void(std::optional<XPCBlob>)>& reply);
    // Asks the service for a listener endpoint for `key`; the reply gets none
    // when the service has none or the link ends.
    void sendRoomKey(const std::string& key, const std::function<void(XPCListenerEndpoint)>& reply);

    QXXPCClientManagerDelegate* delegate() const;
    std::string serviceInternalId() const;
    bool hasLink() const;

private:
    friend class XPCClientLink<QXXPCClientManager, QXXPCClientManagerDelegate>;
    static constexpr bool kTraceLinks = true;  // connect failures and link ends go to the console

    explicit QXXPCClientManager(std::string identifier) : XPCClientLink(std::move(identifier)) {}
    void handleRequest(std::uint64_t generation, curalis::platform::IpcRequest& request);

    std::string serviceInternalId_;  // under mutex_
};
