// A client with its own id "XPC_CLIENT_<process>_<user>_<pid>" over one
// QXXPCClientManager; writes a console line for every step and event.
#pragma once

#include <memory>
#include <string>

#include "QXXPCClientManager.h"

class XPCClientExtend : public QXXPCClientManagerDelegate {
public:
    XPCClientExtend();
    ~XPCClientExtend() override;
    XPCClientExtend(const XPCClientExtend&) = delete;
    XPCClientExtend& operator=(const XPCClientExtend&) = delete;

    // "XPC_CLIENT_%s_%s_%d": process name, name of the effective user, process id.
    static std::string makeClientId(const std::string& processName, const std::string& userName, int pid);

    void clientConnect(const std::string& serviceName);
    void clientConnectWithAnonymous(const XPCListenerEndpoint& endpoint);
    void clientDisconnect();
    bool sendDataToService(const XPCBlob& data);
    std::string getXPCClientID() const { return clientId_; }
    QXXPCClientManager& manager() { return *manager_; }

    void connected(bool ok) override;
    void disconnectedInterrupt() override;
    void disconnectedInvalidation() override;
    void recvData(const XPCBlob& data) override;

private:
    std::string clientId_;
    std::shared_ptr<QXXPCClientManager> manager_;
};
