/*
 * A client that logs each step and event. It builds its id once, creates one QXXPCClientManager
 * with that id and registers itself as that manager's delegate. The destructor unregisters first
 * and then disconnects.
 */
#include "XPCClientExtend.h"

#include <cerrno>
#include <unistd.h>

#include "QXXPCClientInfo.h"

XPCClientExtend::XPCClientExtend()
    : clientId_(makeClientId(program_invocation_short_name, xpcUserName(::geteuid()), static_cast<int>(::getpid()))),
      manager_(QXXPCClientManager::initWithIdentifier(clientId_))
{
    manager_->setDelegate(this);
}

XPCClientExtend::~XPCClientExtend()
{
    // The delegate is cleared before disconnect, so this half-destroyed object gets no events.
    manager_->setDelegate(nullptr);
    manager_->disconnect();
}

std::string XPCClientExtend::makeClientId(const std::string& processName, const std::string& userName, int pid)
{
    return "XPC_CLIENT_" + processName + "_" + userName + "_" + std::to_string(pid);
}

void XPCClientExtend::clientConnect(const std::string& serviceName)
{
    xpc_archive::console("[XPC]qx hostnetwork client connect start");
    manager_->connectServiceId(serviceName);
}

void XPCClientExtend::clientConnectWithAnonymous(const XPCListenerEndpoint& endpoint)
{
    xpc_archive::console("[XPC]qx hostnetwork client connect start with anonymous");
    manager_->connectAnonymous(endpoint);
}

void XPCClientExtend::clientDisconnect()
{
    xpc_archive::console("[XPC]qx hostnetwork client");
    manager_->disconnect();
}

bool XPCClientExtend::sendDataToService(const XPCBlob& data)
{
    xpc_archive::console("[XPC]send data to service");
    return manager_->sendData(data);
}

void XPCClientExtend::connected(bool)
{
    // `ok` is ignored, so success and refusal write the same line.
    xpc_archive::console("[XPC] xpc service connected : " + clientId_);
}

void XPCClientExtend::disconnectedInterrupt()
{
    xpc_archive::console("[XPC] xpc service interrupt disconnected");
}

void XPCClientExtend::disconnectedInvalidation()
{
    xpc_archive::console("[XPC] xpc service invalidation disconnected");
}

void XPCClientExtend::recvData(const XPCBlob&)
{
    xpc_archive::console("[XPC] recv data from service");
}
