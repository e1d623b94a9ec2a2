/*
 * Hub side of the protocol. The listener's accept handler passes each new link to accept, which
 * keeps the link, starts its handlers and calls handshake. handshakeReply then registers the
 * returned id in table_ and clientInfoList_, tells the other clients, and sends the newcomer the
 * list of clients already there. request routes data and endpoints between registered links under
 * the sender's registered id, and lost removes a link and tells the rest. One mutex guards the
 * listener, the table, the accepted links and the facts, and every message is sent from copied
 * links after that lock is released.
 */
#include <unistd.h>

#include "IntegrationLogger.h"
#include "QXXPCClientInfo.h"
#include "XPCClientTable.h"
#include "XPCHub.h"

using curalis::platform::IpcCloseReason;
using curalis::platform::IpcConnection;
using curalis::platform::IpcListener;
using curalis::platform::IpcReply;
using curalis::platform::IpcRequest;
using curalis::platform::IpcSendResult;
using nlohmann::json;

namespace {

void hubLog(const char* format, const std::string& a = {}, const std::string& b = {})
{
    IntegrationLogger::sharedInstance()->logLevel(1, "0", format, a.c_str(), b.c_str());
}

json idList(const std::vector<std::string>& ids)
{
    return json{{"clients", ids}};
}

}  // namespace

std::shared_ptr<XPCServiceManager> XPCServiceManager::create()
{
    // The constructor is private, so every manager is owned by a shared_ptr, which the handlers'
    // weak_from_this needs.
    return std::shared_ptr<XPCServiceManager>(new XPCServiceManager());
}

XPCServiceManager::~XPCServiceManager()
{
    // The delegate is cleared first. stopService empties the table before invalidating links, so
    // any lost() calls that follow find nothing to report.
    setDelegate(nullptr);
    stopService();
}

IpcListener::AcceptHandler XPCServiceManager::acceptHandler()
{
    // The handler holds the manager weakly, so a link accepted after the manager is gone is never
    // handled.
    std::weak_ptr<XPCServiceManager> weak = weak_from_this();
    return [weak](std::shared_ptr<IpcConnection> link) {
        if (auto self = weak.lock()) {
            self->accept(std::move(link));
        }
    };
}

bool XPCServiceManager::startListener(std::unique_ptr<IpcListener> listener)
{
    // A listener that could not be made leaves any current one in place.
    if (!listener) {
        return false;
    }
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    return true;
}

bool XPCServiceManager::startServiceWithId(const std::string& serviceName)
{
    return startListener(IpcListener::listenNamed(serviceName, acceptHandler(), {}));
}

bool XPCServiceManager::startServiceAnonymous()
{
    return startListener(IpcListener::listenAnonymous(acceptHandler(), {}));
}

void XPCServiceManager::stopService()
{
    xpc_table::stopService(mutex_, listener_, table_, accepted_, clientInfoList_);
}

XPCListenerEndpoint XPCServiceManager::getListenerEndpoint() const
{
    std::lock_guard lock(mutex_);
    return listener_ ? makeXPCEndpoint(listener_->endpoint()) : nullptr;
}

void XPCServiceManager::accept(std::shared_ptr<IpcConnection> link)
{
    hubLog("new connection");
    {
        std::lock_guard lock(mutex_);
        // The link is kept until the service stops, even if its handshake never succeeds; finished
        // links are pruned on the next accept.
        xpc_table::keepAccepted(accepted_, link);
    }
    std::weak_ptr<XPCServiceManager> weak = weak_from_this();
    std::weak_ptr<IpcConnection> weakLink = link;
    // The close handler keeps only the address, because lost() just compares it with the table
    // entries.
    const IpcConnection* raw = link.get();
    link->start({
        [weak, weakLink](IpcRequest& r) {
            auto self = weak.lock();
            auto l = weakLink.lock();
            if (self && l) {
                self->request(l, r);
            }
        },
        [weak, raw](IpcCloseReason reason, const std::string&) {
            if (auto self = weak.lock()) {
                self->lost(raw, reason);
            }
        },
    });
    hubLog("new connection resume");
    link->call("handshake", json::object(), [weak, weakLink](std::optional<IpcReply> reply) {
        auto self = weak.lock();
        auto l = weakLink.lock();
        if (self && l) {
            self->handshakeReply(l, std::move(reply));
        }
    });
}

void XPCServiceManager::handshakeReply(const std::shared_ptr<IpcConnection>& link, std::optional<IpcReply> reply)
{
    // With no reply (the link ended first), the link stays unregistered and sits in accepted_
    // until it is pruned or the service stops.
    if (!reply) {
        return;
    }
    hubLog("handshake reply");
    std::string error;
    const auto id = xpc_archive::textField(reply->args, "clientId", error);
    const auto& peer = link->peer();
    // For a peer with pid 4211, "viewer_4211" passes, while "viewer_42", "_4211" or a missing id
    // is refused, since the id must be longer than its suffix.
    bool refused = !id || !xpc_table::idNamesPid(*id, peer.pid);
    XPCClientInfo info;
    std::vector<std::shared_ptr<IpcConnection>> others;
    std::vector<std::string> otherIds;
    {
        std::lock_guard lock(mutex_);
        // A second link whose id is already in the table is refused, not swapped in.
        if (!refused && table_.count(*id)) {
            xpc_archive::console("duplicated clientId");
            refused = true;
        }
        if (!refused) {
            // The others are copied before the newcomer is inserted, so it is neither told about
            // itself nor listed to itself.
            for (const auto& [key, l] : table_) {
                others.push_back(l);
                otherIds.push_back(key);
            }
            table_[*id] = link;
            info = XPCClientInfo{static_cast<std::int32_t>(peer.uid), static_cast<std::int32_t>(peer.gid),
                                 static_cast<std::int32_t>(peer.pid), *id, xpcUserName(peer.uid), ""};
            // Entries are appended and never removed, so after a reconnect latestInfo finds the
            // newest facts for an id; processName is left empty.
            clientInfoList_.push_back(info);
        }
    }
    // A refused link never entered the table, so lost() reports nothing for it.
    if (refused) {
        link->invalidate();
        return;
    }
    if (auto* d = delegate_.load()) {
        d->connectedClientInfo(info);
    }
    for (auto& other : others) {
        other->send("notifyConnectedClientId", json{{"clientId", *id}});
    }
    link->send("clientList", idList(otherIds));
}

void XPCServiceManager::request(const std::shared_ptr<IpcConnection>& link, IpcRequest& r)
{
    // The client's first message after connecting; it is only logged and needs no registration.
    if (r.method == "signal") {
        xpc_archive::console("client connect signal");
        return;
    }
    const auto sender = getClientIdFromConnection(link.get());
    const std::uint64_t callId = r.callId;
    std::weak_ptr<IpcConnection> weakLink = link;
    // It answers only a call (nonzero callId) whose link still exists, always with ok and a client
    // list.
    auto answer = [weakLink, callId](bool ok, const std::vector<std::string>& list) {
        if (auto l = weakLink.lock(); l && callId) {
            l->reply(callId, json{{"ok", ok}, {"clients", list}});
        }
    };
    if (!sender) {
        answer(false, {});
        return;  // only registered clients may route
    }
    std::string error;
    auto data = xpc_archive::blobField(r.args, "data", error);
    const auto target = xpc_archive::textField(r.args, "toClientId", error);
    auto* d = delegate_.load();
    if (r.method == "getAllClientsIgnoreClientId") {
        const auto ignore = xpc_archive::textField(r.args, "clientId", error);
        if (callId) {
            // Without a clientId field, the sender itself is left out.
            link->reply(callId, idList(getAllClientsIgnoreClientId(ignore.value_or(*sender))));
        }
    } else if (r.method == "xpcSendDataToService" && data) {
        if (d) {
            d->recvData(*data, *sender);
        }
    } else if (r.method == "xpcSendDataToServiceResponse" && data && d) {
        d->recvData(*data, *sender, answer);
    } else if (r.method == "xpcAllClientSendData" && data) {
        // The sender gets its own broadcast too.
        for (auto& l : linksExcept("")) {
            l->send("xpcRecvData", json{{"data", json::binary(*data)}, {"fromClientId", *sender}});
        }
    } else if (r.method == "xpcSendData" && data && target) {
        hubLog("xpc send data from : %s, to : %s", *sender, *target);
        // An unknown target drops the data without telling the sender.
        if (auto l = linkOf(*target)) {
            l->send("xpcRecvData", json{{"data", json::binary(*data)}, {"fromClientId", *sender}});
        }
    } else if (r.method == "xpcSendDataResponse" && data && target) {
        hubLog("xpc send data from : %s, to : %s, response", *sender, *target);
        auto l = linkOf(*target);
        // An unknown target is answered (false, {}) at once.
        if (!l) {
            answer(false, {});
            return;
        }
        l->call("xpcRecvDataResponse", json{{"data", json::binary(*data)}, {"fromClientId", *sender}},
                [answer](std::optional<IpcReply> reply) {
                    std::string e;
                    // If the target never answers, the empty object makes ok false and the list
                    // empty; otherwise the target's ok and its string clients are relayed to the
                    // sender.
                    const json& args = reply ? reply->args : json::object();
                    const auto it = args.find("ok");
                    std::vector<std::string> list;
                    if (auto c = args.find("clients"); c != args.end() && c->is_array()) {
                        for (const auto& item : *c) {
                            if (item.is_string()) {
                                list.push_back(item.get<std::string>());
                            }
                        }
                    }
                    answer(it != args.end() && it->is_boolean() && it->get<bool>(), list);
                });
    } else if (r.method == "xpcSendEPointer" && target && r.fds.size() == 1) {
        hubLog("xpc send epointer to : %s", *target);
        if (auto l = linkOf(*target)) {
            l->send("xpcRecvEPointer", json{{"fromClientId", *sender}}, {r.fds[0].get()});
        }
    } else {
        // Unknown methods, and messages missing the fields their branch needs, end here.
        answer(false, {});
    }
}

void XPCServiceManager::lost(const IpcConnection* link, IpcCloseReason reason)
{
    std::optional<XPCClientInfo> info;
    std::string lostId;
    std::vector<std::shared_ptr<IpcConnection>> others;
    {
        std::lock_guard lock(mutex_);
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            if (it->second.get() == link) {
                lostId = it->first;
                table_.erase(it);
                break;
            }
        }
        // A link that never registered (refused, or still without a handshake) produces no
        // delegate call and no notification.
        if (lostId.empty()) {
            return;
        }
        info = xpc_table::latestInfo(clientInfoList_, &XPCClientInfo::clientId, lostId);
        // Copied after the erase, so the lost client is not told about itself.
        for (auto& [id, l] : table_) {
            others.push_back(l);
        }
    }
    if (auto* d = delegate_.load()) {
        if (reason == IpcCloseReason::Interrupted) {
            d->disconnectedInterruptClientInfo(info);
        } else {
            d->disconnectedInvalidationClientInfo(info);
        }
    }
    for (auto& other : others) {
        other->send("notifyDisconnectedClientId", json{{"clientId", lostId}});
    }
}

void XPCServiceManager::addClient(std::shared_ptr<IpcConnection> link, const std::string& key)
{
    std::lock_guard lock(mutex_);
    // Registers the link without a handshake, facts or notifications, and replaces any link
    // already stored under `key`.
    table_[key] = std::move(link);
}

std::vector<std::string> XPCServiceManager::getClientList() const
{
    // An empty id to ignore lists every registered id, unless one was added as empty through
    // addClient.
    return getAllClientsIgnoreClientId({});
}

bool XPCServiceManager::sendData(const XPCBlob& data, const std::string& toClientId)
{
    auto link = linkOf(toClientId);
    // True only means send returned Ok; the client sends no answer.
    return link && link->send("serviceNotifyData", json{{"data", json::binary(data)}}) == IpcSendResult::Ok;
}

std::shared_ptr<IpcConnection> XPCServiceManager::linkOf(const std::string& id) const
{
    // linkOf and linksExcept copy under the lock so their callers send after releasing it.
    std::lock_guard lock(mutex_);
    const auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<IpcConnection>> XPCServiceManager::linksExcept(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<IpcConnection>> links;
    for (const auto& [key, l] : table_) {
        if (key != id) {
            links.push_back(l);
        }
    }
    return links;
}

std::optional<std::string> XPCServiceManager::getClientIdFromConnection(const IpcConnection* link) const
{
    std::lock_guard lock(mutex_);
    return xpc_table::idOf(table_, link);
}

std::optional<XPCClientInfo> XPCServiceManager::getClientInfoFromId(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return xpc_table::latestInfo(clientInfoList_, &XPCClientInfo::clientId, id);
}

std::vector<std::string> XPCServiceManager::getAllClientsIgnoreClientId(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return xpc_table::idsExcept(table_, id);
}

std::vector<XPCClientInfo> XPCServiceManager::clientInfoList() const
{
    std::lock_guard lock(mutex_);
    return clientInfoList_;
}

bool XPCServiceManager::validateAudit(const IpcConnection* link)
{
    return link && curalis::platform::peerAllowed(link->peer());
}
