/*
 * Client side of one link to a service. It connects by name or through an endpoint and hands the
 * result to adoptLink, which XPCClientLink uses to tag each link with a generation. handleRequest
 * gets every incoming message with the generation it was read under and ignores messages from an
 * older link. The service opens with "handshake", carrying its internal id. The client answers
 * with its own id, stores the service id, then reports connected or drops the link. After that,
 * data from the service is passed on only when it carries that same service id, while outgoing
 * data goes out as clientSendData with the client id. The service id, identifier and connection
 * are read under mutex_, because callers and the link's reader share them.
 */
#include "QXXPCClientManager.h"

using curalis::platform::IpcConnection;
using curalis::platform::IpcError;
using curalis::platform::IpcReply;
using curalis::platform::IpcRequest;
using nlohmann::json;

std::shared_ptr<QXXPCClientManager> QXXPCClientManager::initWithIdentifier(const std::string& identifier)
{
    // The constructor is private, so std::make_shared cannot call it and the factory uses new
    // instead.
    return std::shared_ptr<QXXPCClientManager>(new QXXPCClientManager(identifier));
}

void QXXPCClientManager::connectServiceId(const std::string& serviceName)
{
    // The error starts at None, and ipcConnectNamed overwrites it on failure; adoptLink gets both
    // the link and the reason.
    IpcError error = IpcError::None;
    auto link = curalis::platform::ipcConnectNamed(serviceName, &error);
    adoptLink(std::move(link), error);
}

void QXXPCClientManager::connectAnonymous(const XPCListenerEndpoint& endpoint)
{
    // This starts at NoService so an empty endpoint, which skips the connect and passes a null
    // link, still gives adoptLink a failure reason.
    IpcError error = IpcError::NoService;
    auto link = endpoint ? curalis::platform::ipcConnectEndpoint(endpoint->get(), &error) : nullptr;
    adoptLink(std::move(link), error);
}

void QXXPCClientManager::handleRequest(std::uint64_t generation, IpcRequest& request)
{
    // This yields the link only while `generation` is still current, so a message read by a
    // replaced link finds null here.
    auto link = currentLink(generation);
    if (!link) {
        return;  // a late message of an old link
    }
    if (request.method == "handshake") {
        std::string error;
        // A missing or non-string field leaves siid empty, and value_or then stores "", which
        // clears any id kept from an earlier handshake.
        const auto siid = xpc_archive::textField(request.args, "serviceInternalId", error);
        std::string identifier;
        {
            std::lock_guard lock(mutex_);
            serviceInternalId_ = siid.value_or("");
            identifier = identifier_;
        }
        // The answer goes out before the decision, so the service gets the client id even when the
        // client then refuses it.
        link->reply(request.callId, json{{"xpcClientId", identifier}});
        // Only a non-empty id counts: {"serviceInternalId": ""} is refused the same way as a
        // missing key.
        if (siid && !siid->empty()) {
            deliver(generation, [](QXXPCClientManagerDelegate& d) { d.connected(true); });
        } else {
            // Drop the link first (closing from its own reader is allowed),
            // then report. The generation stays, so the refusal still reaches
            // the delegate; our own close reports nothing further.
            std::shared_ptr<IpcConnection> dropped;
            {
                std::lock_guard lock(mutex_);
                // The connection is taken only if no newer link was adopted in the meantime, so a
                // late handshake cannot close the current link.
                if (generation == generation_) {
                    dropped = std::move(connection_);
                }
            }
            if (dropped) {
                dropped->close();
            }
            deliver(generation, [](QXXPCClientManagerDelegate& d) { d.connected(false); });
        }
    } else if (request.method == "serviceSendData") {
        std::string error;
        auto data = xpc_archive::blobField(request.args, "data", error);
        // The id is read only when the blob parsed, so `error` holds the reason of whichever field
        // failed first.
        const auto siid = data ? xpc_archive::textField(request.args, "serviceInternalId", error) : std::nullopt;
        if (!siid) {
            xpc_archive::console("[XPC] bad data from service: " + error);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Data is passed on only from the service instance whose id was stored at handshake.
            if (*siid != serviceInternalId_) {
                return;  // another service instance: dropped silently
            }
        }
        deliver(generation, [blob = std::move(*data)](QXXPCClientManagerDelegate& d) { d.recvData(blob); });
    } else if (request.callId != 0) {
        // An unknown call that expects an answer (callId not 0) gets an empty object so its
        // caller's pending call completes.
        link->reply(request.callId, json::object());  // nothing to answer with
    }
}

bool QXXPCClientManager::sendData(const XPCBlob& data)
{
    std::shared_ptr<IpcConnection> link;
    std::string identifier;
    {
        std::lock_guard lock(mutex_);
        // The shared_ptr is copied under the lock so the send runs unlocked and the link stays
        // alive through it.
        link = connection_;
        identifier = identifier_;
    }
    if (!link) {
        return false;
    }
    return link->send("clientSendData", json{{"data", json::binary(data)}, {"xpcClientId", identifier}}) ==
           curalis::platform::IpcSendResult::Ok;
}

void QXXPCClientManager::sendData(const XPCBlob&, const std::function<void(std::optional<XPCBlob>)>& reply)
{
    if (reply) {
        // The reply is completed at once on the caller's thread, before sendData returns.
        reply(std::nullopt);
    }
}

void QXXPCClientManager::sendRoomKey(const std::string& key, const std::function<void(XPCListenerEndpoint)>& reply)
{
    auto link = currentLink();
    if (!link) {
        if (reply) {
            reply(nullptr);
        }
        return;
    }
    link->call("clientSendRoomKey", json{{"roomKey", key}}, [reply](std::optional<IpcReply> answer) {
        if (!reply) {
            return;
        }
        // None for a failed or ended call, and also when the answer carries no descriptor or more
        // than one.
        if (!answer || answer->fds.size() != 1) {
            reply(nullptr);
            return;
        }
        reply(makeXPCEndpoint(std::move(answer->fds[0])));
    });
}

QXXPCClientManagerDelegate* QXXPCClientManager::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string QXXPCClientManager::serviceInternalId() const
{
    std::lock_guard lock(mutex_);
    return serviceInternalId_;
}

bool QXXPCClientManager::hasLink() const
{
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}
