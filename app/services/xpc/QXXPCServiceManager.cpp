/*
 * Service side of the links. startListener installs a listener made by one of the three start
 * methods, together with a fresh instance id. accept keeps each new link in accepted_, starts its
 * request and close handlers, and sends it "handshake" with the instance id. handshakeReply checks
 * that the returned client id names the peer's pid and registers it in table_ and clientInfoList_.
 * request then serves that link under its registered id, and lost removes the id and reports the
 * end. Callbacks hold only weak pointers, so they do nothing once the manager or link is gone.
 */
#include "QXXPCServiceManager.h"
#include "XPCClientTable.h"

#include <algorithm>
#include <utility>
#include <unistd.h>

using curalis::platform::IpcCloseReason;
using curalis::platform::IpcConnection;
using curalis::platform::IpcListener;
using curalis::platform::IpcReply;
using curalis::platform::IpcRequest;
using curalis::platform::IpcSendResult;
using nlohmann::json;

// Delegate calls run on the link and listener threads, never under the
// table lock. The owner clears the delegate and stops the service (which
// joins those threads) before it goes away.
template <typename F>
void QXXPCServiceManager::notify(F&& f)
{
    // The delegate is loaded once, so a concurrent setDelegate(nullptr) cannot change it in the
    // middle of the call.
    if (auto* d = delegate_.load()) {
        f(*d);
    }
}

std::shared_ptr<QXXPCServiceManager> QXXPCServiceManager::create()
{
    return std::shared_ptr<QXXPCServiceManager>(new QXXPCServiceManager());
}

QXXPCServiceManager::~QXXPCServiceManager()
{
    // The delegate is cleared before the links are closed, so no event reaches an owner that is
    // going away.
    setDelegate(nullptr);
    stopService();
}

std::string QXXPCServiceManager::makeServiceInstanceId()
{
    // For example, pid 4321 gives "QX_XPC_SERVICE_4321", the same id for every start within one
    // process.
    return "QX_XPC_SERVICE_" + std::to_string(::getpid());
}

IpcListener::AcceptHandler QXXPCServiceManager::acceptHandler()
{
    // The listener stores this handler and listener_ owns the listener, so a strong pointer here
    // would keep the manager alive through its own member.
    std::weak_ptr<QXXPCServiceManager> weak = weak_from_this();
    return [weak](std::shared_ptr<IpcConnection> link) {
        if (auto self = weak.lock()) {
            self->accept(std::move(link));
        }
    };
}

IpcListener::RefusedHandler QXXPCServiceManager::refusedHandler()
{
    std::weak_ptr<QXXPCServiceManager> weak = weak_from_this();
    return [weak](const curalis::platform::PeerCredentials& peer) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // This is built once and shared by the console line and the delegate; the lambda captures
        // by reference because notify runs it before returning.
        const std::string text = "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
        xpc_archive::console("client refused: " + text);
        self->notify([&](QXXPCServiceManagerDelegate& d) { d.errorClientAccessDeny(text); });
    };
}

bool QXXPCServiceManager::startListener(const std::function<std::unique_ptr<IpcListener>()>& listen)
{
    std::string previousId;
    {
        std::lock_guard lock(mutex_);
        // If listen() fails, previousId is put back, so a listener that is already running keeps
        // its own id.
        previousId = std::exchange(serviceInstanceId_, makeServiceInstanceId());
    }
    auto listener = listen();
    std::unique_ptr<IpcListener> old;
    {
        std::lock_guard lock(mutex_);
        if (!listener) {
            serviceInstanceId_ = previousId;
            return false;
        }
        // The replaced listener moves into `old` and is destroyed when the function returns, after
        // the lock is released.
        old = std::move(listener_);
        listener_ = std::move(listener);
    }
    return true;
}

bool QXXPCServiceManager::startServiceWithId(const std::string& serviceName)
{
    // This captures by reference, which is fine because startListener calls listen() before
    // returning.
    return startListener([&] {
        curalis::platform::IpcError error{};
        auto listener = IpcListener::listenNamed(serviceName, acceptHandler(), refusedHandler(), &error);
        if (!listener) {
            xpc_archive::console("service " + serviceName + " not started: " + curalis::platform::describe(error));
        }
        return listener;
    });
}

bool QXXPCServiceManager::startServiceAtPath(const std::string& socketPath)
{
    return startListener([&] { return IpcListener::listenPath(socketPath, acceptHandler(), refusedHandler()); });
}

bool QXXPCServiceManager::startServiceWithAnonymous()
{
    return startListener([&] { return IpcListener::listenAnonymous(acceptHandler(), refusedHandler()); });
}

void QXXPCServiceManager::stopService()
{
    xpc_table::stopService(mutex_, listener_, table_, accepted_, clientInfoList_);
}

XPCListenerEndpoint QXXPCServiceManager::getServiceEndpoint() const
{
    std::lock_guard lock(mutex_);
    return listener_ ? makeXPCEndpoint(listener_->endpoint()) : nullptr;
}

void QXXPCServiceManager::accept(std::shared_ptr<IpcConnection> link)
{
    std::string siid;
    {
        std::lock_guard lock(mutex_);
        // The link is recorded in the same locked step that reads the instance id, so the
        // handshake carries the id current at acceptance.
        xpc_table::keepAccepted(accepted_, link);
        siid = serviceInstanceId_;
    }
    std::weak_ptr<QXXPCServiceManager> weak = weak_from_this();
    std::weak_ptr<IpcConnection> weakLink = link;
    // The close handler keeps a raw pointer because lost only compares it with table_ entries and
    // never dereferences it.
    const IpcConnection* raw = link.get();
    // The request and close handlers are installed before the handshake call is made.
    link->start({
        [weak, weakLink](IpcRequest& r) {
            if (auto self = weak.lock()) {
                self->request(weakLink, r);
            }
        },
        [weak, raw](IpcCloseReason reason, const std::string&) {
            if (auto self = weak.lock()) {
                self->lost(raw, reason);
            }
        },
    });
    link->call("handshake", json{{"serviceInternalId", siid}}, [weak, weakLink](std::optional<IpcReply> reply) {
        if (auto self = weak.lock()) {
            self->handshakeReply(weakLink, std::move(reply));
        }
    });
}

void QXXPCServiceManager::handshakeReply(const std::weak_ptr<IpcConnection>& weakLink, std::optional<IpcReply> reply)
{
    auto link = weakLink.lock();
    // A null reply means the call ended without an answer, and then nothing is registered.
    if (!link || !reply) {
        return;  // the link ended before the client answered
    }
    std::string error;
    const auto id = xpc_archive::textField(reply->args, "xpcClientId", error);
    const auto& peer = link->peer();
    // The id must end in "_<pid>" of the peer: "XPC_CLIENT_app_user_4321" passes from pid 4321 but
    // is refused from pid 99.
    if (!id || !xpc_table::idNamesPid(*id, peer.pid)) {
        const std::string text = "client id \"" + id.value_or("") + "\" does not name pid " + std::to_string(peer.pid);
        xpc_archive::console(text);
        notify([&](QXXPCServiceManagerDelegate& d) { d.errorClientAccessDeny(text); });
        // The link never entered table_, so its later lost call finds nothing and reports nothing.
        link->invalidate();
        return;
    }
    QXXPCClientInfo info;
    bool duplicate = false;
    {
        std::lock_guard lock(mutex_);
        // The first link to register an id keeps it, and a later link with the same id is
        // invalidated without a table entry.
        if (table_.count(*id)) {
            duplicate = true;
        } else {
            table_[*id] = link;
            info.processUID = static_cast<std::int32_t>(peer.uid);
            info.processUserGID = static_cast<std::int32_t>(peer.gid);
            info.ProcessID = static_cast<std::int32_t>(peer.pid);
            info.xpcClientId = *id;
            info.processUser = xpcUserName(peer.uid);
            // Entries stay here when a client leaves, because lost erases only table_; an id that
            // reconnects has several entries, and latestInfo picks the newest.
            clientInfoList_.push_back(info);
        }
    }
    if (duplicate) {
        xpc_archive::console("duplicated clientId");
        link->invalidate();
        return;
    }
    // The copy made under the lock is reported after the lock is released.
    notify([&](QXXPCServiceManagerDelegate& d) { d.connectedClientInfo(info); });
}

void QXXPCServiceManager::request(const std::weak_ptr<IpcConnection>& weakLink, IpcRequest& request)
{
    auto link = weakLink.lock();
    if (!link) {
        return;
    }
    // A signal is taken even from an unregistered link and gets no reply.
    if (request.method == "signal") {
        xpc_archive::console("client connect signal");
        return;
    }
    // Everything else needs a registered sender; the id is the one the link
    // registered with, whatever the message claims.
    const auto sender = getClientIdFromConnection(link.get());
    if (!sender) {
        // An unregistered link's calls get an empty answer, so they complete instead of waiting.
        if (request.callId) {
            link->reply(request.callId, json::object());
        }
        return;
    }
    std::string error;
    if (request.method == "clientSendData") {
        auto data = xpc_archive::blobField(request.args, "data", error);
        if (!data) {
            xpc_archive::console("bad data from " + *sender + ": " + error);
            return;
        }
        notify([&](QXXPCServiceManagerDelegate& d) { d.recvData(*data, *sender); });
    } else if (request.method == "clientSendDataWithReply") {
        auto data = xpc_archive::blobField(request.args, "data", error);
        const std::uint64_t callId = request.callId;
        // answer holds only a weak link and the callId, so a delegate may call it later; if the
        // link is gone by then, nothing is sent. No blob answers {}.
        auto answer = [weakLink, callId](std::optional<XPCBlob> blob) {
            if (auto l = weakLink.lock()) {
                l->reply(callId, blob ? json{{"data", json::binary(*blob)}} : json::object());
            }
        };
        // A callId of 0 means no answer can be routed, so the data is not handed to the delegate.
        if (!data || callId == 0) {
            answer(std::nullopt);
            return;
        }
        // handled stays false when no delegate is set, and the call then still gets an empty
        // answer.
        bool handled = false;
        notify([&](QXXPCServiceManagerDelegate& d) {
            handled = true;
            d.recvData(*data, *sender, answer);
        });
        if (!handled) {
            answer(std::nullopt);
        }
    } else if (request.method == "getAllClientsIgnoreXPCClientId" && request.callId) {
        const auto ignore = xpc_archive::textField(request.args, "xpcClientId", error);
        // Without an xpcClientId argument the sender itself is left out: sender A with table
        // {A,B,C} gets ["B","C"].
        link->reply(request.callId, json{{"clients", getAllClientsIgnoreClientId(ignore.value_or(*sender))}});
    } else if (request.method == "clientSendRoomKey" && request.callId) {
        const auto key = xpc_archive::textField(request.args, "roomKey", error);
        const std::uint64_t callId = request.callId;
        auto answer = [weakLink, callId](XPCListenerEndpoint endpoint) {
            if (auto l = weakLink.lock()) {
                std::vector<int> fds;
                // With no valid endpoint the reply carries no descriptor, which the client side
                // turns into a null endpoint.
                if (endpoint && endpoint->valid()) {
                    fds.push_back(endpoint->get());
                }
                l->reply(callId, json::object(), fds);
            }
        };
        bool handled = false;
        if (key) {
            notify([&](QXXPCServiceManagerDelegate& d) {
                handled = true;
                d.recvRequestRoomEndpoint(*key, answer);
            });
        }
        if (!handled) {
            answer(nullptr);
        }
    } else if (request.callId) {
        link->reply(request.callId, json::object());
    }
}

void QXXPCServiceManager::lost(const IpcConnection* link, IpcCloseReason reason)
{
    std::optional<QXXPCClientInfo> info;
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        // table_ is keyed by id, so finding a link means a linear search by pointer.
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            if (it->second.get() == link) {
                registered = true;
                const std::string id = it->first;
                table_.erase(it);
                // The info lookup may find nothing, which is why the delegate receives an
                // optional.
                info = xpc_table::latestInfo(clientInfoList_, &QXXPCClientInfo::xpcClientId, id);
                break;
            }
        }
    }
    if (!registered) {
        return;  // never registered (refused duplicate, no handshake): nothing to tell
    }
    // Only Interrupted is reported as an interruption; every other close reason counts as
    // invalidation.
    if (reason == IpcCloseReason::Interrupted) {
        notify([&](QXXPCServiceManagerDelegate& d) { d.disconnectedInterruptClientInfo(info); });
    } else {
        notify([&](QXXPCServiceManagerDelegate& d) { d.disconnectedInvalidationClientInfo(info); });
    }
}

bool QXXPCServiceManager::sendData(const XPCBlob& data, const std::string& toXPCClientId)
{
    std::shared_ptr<IpcConnection> link;
    std::string siid;
    {
        std::lock_guard lock(mutex_);
        const auto it = table_.find(toXPCClientId);
        if (it == table_.end()) {
            return false;
        }
        link = it->second;
        siid = serviceInstanceId_;
    }
    // The send runs unlocked; the copied shared_ptr keeps the link alive until it returns.
    return link->send("serviceSendData", json{{"data", json::binary(data)}, {"serviceInternalId", siid}}) ==
           IpcSendResult::Ok;
}

std::size_t QXXPCServiceManager::sendToAllWithData(const XPCBlob& data)
{
    std::vector<std::shared_ptr<IpcConnection>> links;
    std::string siid;
    {
        std::lock_guard lock(mutex_);
        // The links are copied under the lock so that each send happens after it is released.
        for (auto& [id, link] : table_) {
            links.push_back(link);
        }
        siid = serviceInstanceId_;
    }
    std::size_t reached = 0;
    // The arguments are built once and reused for every client.
    const json args{{"data", json::binary(data)}, {"serviceInternalId", siid}};
    for (auto& link : links) {
        // Only sends that return Ok are counted.
        reached += link->send("serviceSendData", args) == IpcSendResult::Ok ? 1 : 0;
    }
    return reached;
}

std::optional<std::string> QXXPCServiceManager::getClientIdFromConnection(const IpcConnection* link) const
{
    std::lock_guard lock(mutex_);
    return xpc_table::idOf(table_, link);
}

std::optional<QXXPCClientInfo> QXXPCServiceManager::getClientInfoFromId(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return xpc_table::latestInfo(clientInfoList_, &QXXPCClientInfo::xpcClientId, id);
}

std::vector<std::string> QXXPCServiceManager::getAllClientsIgnoreClientId(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return xpc_table::idsExcept(table_, id);
}

std::vector<QXXPCClientInfo> QXXPCServiceManager::clientInfoList() const
{
    std::lock_guard lock(mutex_);
    return clientInfoList_;
}

std::string QXXPCServiceManager::serviceInstanceId() const
{
    std::lock_guard lock(mutex_);
    return serviceInstanceId_;
}

bool QXXPCServiceManager::validateAudit(const IpcConnection* link)
{
    // A null link is refused; otherwise peerAllowed decides from the peer's credentials.
    return link && curalis::platform::peerAllowed(link->peer());
}

void QXXPCServiceManager::setDelegate(QXXPCServiceManagerDelegate* delegate)
{
    // The store is atomic, so the next notify on any thread uses the new delegate.
    delegate_.store(delegate);
}
