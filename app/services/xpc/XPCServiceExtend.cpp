/*
 * Wraps the service manager as its delegate: it keeps its own map of clients under listMutex_,
 * logs each event, and forwards events to an FVXPCServiceDelegate by posting them on the serial
 * queue_. The delegate is read when a posted task runs, not when it is posted, so swapping it
 * takes effect for calls still waiting.
 */
#include "XPCServiceExtend.h"

#include <chrono>
#include <cstdio>

#include "IntegrationLogger.h"

XPCServiceExtend::XPCServiceExtend() : manager_(QXXPCServiceManager::create())
{
    // Set in the body, after manager_ exists, so the manager calls back into this object.
    manager_->setDelegate(this);
}

XPCServiceExtend::~XPCServiceExtend()
{
    // Cleared before stopService so the manager keeps no pointer to this object once it is
    // destroyed.
    manager_->setDelegate(nullptr);
    manager_->stopService();
}

bool XPCServiceExtend::serviceStartWithName(const std::string& serviceName)
{
    return manager_->startServiceWithId(serviceName);
}

bool XPCServiceExtend::serviceStartWithAnonymous()
{
    return manager_->startServiceWithAnonymous();
}

void XPCServiceExtend::serviceStop()
{
    manager_->stopService();
}

XPCListenerEndpoint XPCServiceExtend::getServiceEndpoint() const
{
    return manager_->getServiceEndpoint();
}

bool XPCServiceExtend::sendData(const XPCBlob& data, const std::string& xpcClientId)
{
    {
        // The lock covers only the lookup and is released before the send, so a slow send does not
        // hold up connection events that write clientList_.
        std::lock_guard lock(listMutex_);
        // Disconnects never erase from clientList_, so only an id that never connected fails here.
        if (!clientList_.count(xpcClientId)) {
            IntegrationLogger::sharedInstance()->logLevel(1, "0", "Not found client : %s", xpcClientId.c_str());
            return false;
        }
    }
    return manager_->sendData(data, xpcClientId);
}

bool XPCServiceExtend::sendData(const XPCBlob& data, const std::string& toClientId, const std::string&)
{
    // The response key is not used; this is the plain send.
    return sendData(data, toClientId);
}

void XPCServiceExtend::sendDataAllClients(const XPCBlob& data)
{
    // Iterates a copy, so no lock is held during sends; lost clients are tried too and send
    // results are ignored.
    for (const auto& [id, info] : clientList()) {
        manager_->sendData(data, id);
    }
}

void XPCServiceExtend::sendDataAllClients(const XPCBlob& data, const std::string& exceptClientId)
{
    for (const auto& [id, info] : clientList()) {
        if (id != exceptClientId) {
            manager_->sendData(data, id);
        }
    }
}

std::string XPCServiceExtend::generateResponseKey(const std::string& text, double secondsSince1970)
{
    char number[64];
    // "%f" prints six decimals: text "room" with 12.25 gives "room_12.250000". The 64-byte buffer
    // is far more than the current time needs, and snprintf truncates rather than overruns.
    std::snprintf(number, sizeof number, "%f", secondsSince1970);
    return text + "_" + number;
}

std::string XPCServiceExtend::generateResponseKey(const std::string& text)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // duration<double> turns the epoch offset into seconds with a fraction.
    return generateResponseKey(text, std::chrono::duration<double>(now).count());
}

std::map<std::string, QXXPCClientInfo> XPCServiceExtend::clientList() const
{
    std::lock_guard lock(listMutex_);
    return clientList_;
}

void XPCServiceExtend::connectedClientInfo(const QXXPCClientInfo& info)
{
    asyncProcessConnected(info);
}

void XPCServiceExtend::asyncProcessConnected(const QXXPCClientInfo& info)
{
    IntegrationLogger::sharedInstance()->logLevel(1, "0", "connected client : %s", info.xpcClientId.c_str());
    {
        std::lock_guard lock(listMutex_);
        // Stored before the delegate is told, so a sendData from connectedXPCClient finds the id;
        // a repeated id replaces the earlier info.
        clientList_[info.xpcClientId] = info;
    }
    toDelegate([id = info.xpcClientId](FVXPCServiceDelegate& d) { d.connectedXPCClient(id); });
}

void XPCServiceExtend::disconnectedInterruptClientInfo(const std::optional<QXXPCClientInfo>& info)
{
    // An absent info still reaches the delegate, with an empty id.
    const std::string id = info ? info->xpcClientId : std::string();
    std::fprintf(stderr, "client disconnected interrupt\n");
    IntegrationLogger::sharedInstance()->logLevel(2, "0", "disconnected interrupted xpc client : %s", id.c_str());
    toDelegate([id](FVXPCServiceDelegate& d) { d.disconnectedInterruptXPCClientId(id); });
}

void XPCServiceExtend::disconnectedInvalidationClientInfo(const std::optional<QXXPCClientInfo>& info)
{
    const std::string id = info ? info->xpcClientId : std::string();
    std::fprintf(stderr, "client disconnected invalidation\n");
    IntegrationLogger::sharedInstance()->logLevel(2, "0", "disconnected invalidation xpc client : %s", id.c_str());
    toDelegate([id](FVXPCServiceDelegate& d) { d.disconnectedInvalidateXPCClientId(id); });
}

void XPCServiceExtend::errorClientAccessDeny(const std::string& text)
{
    // Only logged; the delegate is not told.
    IntegrationLogger::sharedInstance()->logLevel(2, "0", "client access deny caution : %s", text.c_str());
}

void XPCServiceExtend::recvData(const XPCBlob& data, const std::string& xpcClientId)
{
    IntegrationLogger::sharedInstance()->logLevel(2, "0", "recvData from clientID : %s", xpcClientId.c_str());
    // Data and id are captured by value because the call runs later on the queue.
    toDelegate([data, xpcClientId](FVXPCServiceDelegate& d) { d.recvData(data, xpcClientId); });
}

void XPCServiceExtend::recvRequestRoomEndpoint(const std::string& key,
                                               const std::function<void(XPCListenerEndpoint)>& reply)
{
    // The reply is copied into the task so it outlives this call.
    queue_.post([this, key, reply] {
        if (auto* d = delegate()) {
            d->recvRequestRoomEndpoint(key, reply);
        } else if (reply) {
            reply(nullptr);  // nobody to ask: the client is not left waiting
        }
    });
}

void XPCServiceExtend::setDelegate(FVXPCServiceDelegate* delegate)
{
    // Tasks already posted still run, but they read delegate() when they run, so they see the new
    // one.
    delegate_.store(delegate);
    queue_.sync([] {});  // a call already running finishes before we return
}

// A call whose delegate is gone by the time it runs is dropped.
void XPCServiceExtend::toDelegate(std::function<void(FVXPCServiceDelegate&)> call)
{
    queue_.post([this, call = std::move(call)] {
        if (auto* d = delegate()) {
            call(*d);
        }
    });
}

bool XPCServiceLogViewer::startXPCService()
{
    // Fails when the fixed name kServiceName cannot be taken.
    return serviceStartWithName(kServiceName);
}

void XPCServiceLogViewer::stopXPCService()
{
    serviceStop();
}
