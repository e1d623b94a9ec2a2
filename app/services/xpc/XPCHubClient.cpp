/*
 * Client side of the hub protocol. Connecting hands a new link to adoptLink, whose request handler
 * sends each incoming message to handleRequest along with that link's generation. handleRequest
 * answers the hub's handshake with this client's id and turns hub notifications into delegate
 * events queued by deliver. Outgoing messages use whatever link is current: with none, sends
 * return false and reply calls get (false, {}). Calls that expect an answer go through withReply,
 * which reads an ok flag and a client list from the reply.
 */
#include "IntegrationLogger.h"
#include "XPCHub.h"

using curalis::platform::IpcConnection;
using curalis::platform::IpcError;
using curalis::platform::IpcReply;
using curalis::platform::IpcRequest;
using curalis::platform::IpcSendResult;
using nlohmann::json;

namespace {

// Only the string items of an array under `key` are kept; for example {"clients": ["a_1", 7,
// "b_2"]} yields a_1 and b_2, and a missing key or non-array yields an empty list.
std::vector<std::string> textList(const json& args, const char* key)
{
    std::vector<std::string> list;
    if (auto it = args.find(key); it != args.end() && it->is_array()) {
        for (const auto& item : *it) {
            if (item.is_string()) {
                list.push_back(item.get<std::string>());
            }
        }
    }
    return list;
}

}  // namespace

std::shared_ptr<XPCClientManager> XPCClientManager::initWithIdentifier(const std::string& identifier)
{
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<XPCClientManager>(new XPCClientManager(identifier));
}

void XPCClientManager::connectServiceId(const std::string& serviceName)
{
    IpcError error = IpcError::None;
    auto link = curalis::platform::ipcConnectNamed(serviceName, &error);
    adoptLink(std::move(link), error);
}

void XPCClientManager::connectWithListenerEndpoint(const XPCListenerEndpoint& endpoint)
{
    // Starts as NoService, so a null endpoint goes to adoptLink as a failed link and is reported
    // as an invalidation.
    IpcError error = IpcError::NoService;
    auto link = endpoint ? curalis::platform::ipcConnectEndpoint(endpoint->get(), &error) : nullptr;
    adoptLink(std::move(link), error);
}

void XPCClientManager::handleRequest(std::uint64_t generation, IpcRequest& r)
{
    auto link = currentLink(generation);
    if (!link) {
        return;  // a late message of an old link
    }
    const std::string identifier = clientIdentifier();
    // Every field is parsed up front, and each branch below requires only the ones it uses; the
    // shared error text is never read.
    std::string error;
    const auto from = xpc_archive::textField(r.args, "fromClientId", error);
    const auto clientId = xpc_archive::textField(r.args, "clientId", error);
    auto data = xpc_archive::blobField(r.args, "data", error);
    // The hub registers this link under the id sent here. It refuses the link unless the id ends
    // in _<pid> of this process and is not already taken.
    if (r.method == "handshake" && r.callId) {
        link->reply(r.callId, json{{"clientId", identifier}});
    } else if (r.method == "clientList") {
        auto list = textList(r.args, "clients");
        {
            std::lock_guard lock(mutex_);
            otherClientList_ = list;
        }
        deliver(generation, [list](XPCClientManagerDelegate& d) { d.connected(list); });
    } else if (r.method == "notifyConnectedClientId" && clientId) {
        xpc_archive::console("connected client " + *clientId);
        deliver(generation, [id = *clientId](XPCClientManagerDelegate& d) { d.connectedClientId(id); });
    } else if (r.method == "notifyDisconnectedClientId" && clientId) {
        xpc_archive::console("notify disconnect : " + *clientId);
        deliver(generation, [id = *clientId](XPCClientManagerDelegate& d) { d.disconnectedClientId(id); });
    } else if (r.method == "serviceNotifyData" && data) {
        deliver(generation, [blob = std::move(*data)](XPCClientManagerDelegate& d) { d.recvDataFromService(blob); });
    } else if (r.method == "xpcRecvData" && data && from) {
        xpc_archive::console("recved data");
        deliver(generation,
                [blob = std::move(*data), id = *from](XPCClientManagerDelegate& d) { d.recvData(blob, id); });
    } else if (r.method == "xpcRecvDataResponse" && data && from && r.callId) {
        // The reply holds the link only weakly, so a delegate keeping it does not keep the link
        // alive; once the link is gone the answer is dropped.
        std::weak_ptr<IpcConnection> weakLink = link;
        const std::uint64_t callId = r.callId;
        XPCHubReply reply = [weakLink, callId](bool ok, const std::vector<std::string>& list) {
            if (auto l = weakLink.lock()) {
                l->reply(callId, json{{"ok", ok}, {"clients", list}});
            }
        };
        deliver(generation, [blob = std::move(*data), id = *from, reply](XPCClientManagerDelegate& d) {
            d.recvData(blob, id, reply);
        });
    } else if (r.method == "xpcRecvEPointer" && from && r.fds.size() == 1) {
        // The single descriptor is moved out of the request; an invalid one becomes a null
        // endpoint.
        auto endpoint = makeXPCEndpoint(std::move(r.fds[0]));
        deliver(generation, [endpoint, id = *from](XPCClientManagerDelegate& d) { d.recvEPointer(endpoint, id); });
    } else if (r.callId) {
        // Any other call, including one missing its fields, gets an empty object, which the hub
        // reads as ok false.
        link->reply(r.callId, json::object());
    }
}

bool XPCClientManager::sendDataToService(const XPCBlob& data)
{
    auto link = currentLink();
    return link && link->send("xpcSendDataToService", json{{"data", json::binary(data)}}) == IpcSendResult::Ok;
}

void XPCClientManager::withReply(const std::string& method, const json& args, const XPCHubReply& response)
{
    auto link = currentLink();
    // With no link, the response runs at once on the caller's thread.
    if (!link) {
        if (response) {
            response(false, {});
        }
        return;
    }
    link->call(method, args, [response](std::optional<IpcReply> reply) {
        if (!response) {
            return;
        }
        // No reply means the link ended or nobody answered, and counts as failure; otherwise ok
        // counts only when it is a boolean true.
        if (!reply) {
            response(false, {});
            return;
        }
        const auto ok = reply->args.find("ok");
        response(ok != reply->args.end() && ok->is_boolean() && ok->get<bool>(), textList(reply->args, "clients"));
    });
}

void XPCClientManager::sendDataToService(const XPCBlob& data, const XPCHubReply& response)
{
    withReply("xpcSendDataToServiceResponse", json{{"data", json::binary(data)}}, response);
}

bool XPCClientManager::sendData(const XPCBlob& data, const std::string& toClientId)
{
    IntegrationLogger::sharedInstance()->logLevel(1, "0", "send data to : %s, from : %s", toClientId.c_str(),
                                                  clientIdentifier().c_str());
    auto link = currentLink();
    return link && link->send("xpcSendData", json{{"data", json::binary(data)}, {"toClientId", toClientId}}) ==
                       IpcSendResult::Ok;
}

void XPCClientManager::sendData(const XPCBlob& data, const std::string& toClientId, const XPCHubReply& response)
{
    IntegrationLogger::sharedInstance()->logLevel(1, "0", "send data to : %s, from : %s, response",
                                                  toClientId.c_str(), clientIdentifier().c_str());
    withReply("xpcSendDataResponse", json{{"data", json::binary(data)}, {"toClientId", toClientId}}, response);
}

bool XPCClientManager::sendDataToAll(const XPCBlob& data)
{
    auto link = currentLink();
    return link && link->send("xpcAllClientSendData", json{{"data", json::binary(data)}}) == IpcSendResult::Ok;
}

bool XPCClientManager::sendEPointer(const XPCListenerEndpoint& endpoint, const std::string& toClient)
{
    auto link = currentLink();
    // The endpoint keeps owning its descriptor; only the raw descriptor is handed to send.
    return link && endpoint && endpoint->valid() &&
           link->send("xpcSendEPointer", json{{"toClientId", toClient}}, {endpoint->get()}) == IpcSendResult::Ok;
}

void XPCClientManager::asyncConnect()
{
    auto link = currentLink();
    std::uint64_t generation;
    std::string identifier;
    {
        std::lock_guard lock(mutex_);
        // The generation read here lets deliver drop the connected() event if a newer connect or a
        // disconnect has begun before the answer arrives.
        generation = generation_;
        identifier = identifier_;
    }
    if (!link) {
        return;
    }
    std::weak_ptr<XPCClientManager> weak = weak_from_this();
    // The id is sent so the hub leaves this client out of its answer.
    link->call("getAllClientsIgnoreClientId", json{{"clientId", identifier}},
               [weak, generation](std::optional<IpcReply> reply) {
                   auto self = weak.lock();
                   // A call that gets no reply changes nothing and sends no event.
                   if (!self || !reply) {
                       return;
                   }
                   auto list = textList(reply->args, "clients");
                   {
                       std::lock_guard lock(self->mutex_);
                       self->otherClientList_ = list;
                   }
                   self->deliver(generation, [list](XPCClientManagerDelegate& d) { d.connected(list); });
               });
}

std::vector<std::string> XPCClientManager::otherClientList() const
{
    std::lock_guard lock(mutex_);
    return otherClientList_;
}

