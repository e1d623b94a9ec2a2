// The service with a client list of its own: send by id (with a check),
// send to all, log lines for every event, and a delegate told of clients by id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QXXPCServiceManager.h"
#include "platform/Executors.h"

class FVXPCServiceDelegate {
public:
    virtual ~FVXPCServiceDelegate() = default;
    virtual void connectedXPCClient(const std::string& xpcClientId) = 0;
    virtual void disconnectedInterruptXPCClientId(const std::string& xpcClientId) = 0;
    virtual void disconnectedInvalidateXPCClientId(const std::string& xpcClientId) = 0;
    virtual void recvData(const XPCBlob& data, const std::string& xpcClientId) = 0;
    virtual void recvRequestRoomEndpoint(const std::string& key, const std::function<void(XPCListenerEndpoint)>& reply)
    {
        if (reply) {
            reply(nullptr);
        }
    }
};

class XPCServiceExtend : public QXXPCServiceManagerDelegate {
public:
    XPCServiceExtend();
    ~XPCServiceExtend() override;
    XPCServiceExtend(const XPCServiceExtend&) = delete;
    XPCServiceExtend& operator=(const XPCServiceExtend&) = delete;

    bool serviceStartWithName(const std::string& serviceName);
    bool serviceStartWithAnonymous();
    void serviceStop();
    XPCListenerEndpoint getServiceEndpoint() const;

    // false (and the level-1 line "Not found client : <id>") for an id never
    // registered; false as well when the client's link is gone.
    bool sendData(const XPCBlob& data, const std::string& xpcClientId);
    bool sendData(const XPCBlob& data, const std::string& toClientId, const std::string& responseKey);
    void sendDataAllClients(const XPCBlob& data);
    void sendDataAllClients(const XPCBlob& data, const std::string& exceptClientId);
    // "<text>_<seconds since 1970 with six decimals>".
    static std::string generateResponseKey(const std::string& text);
    static std::string generateResponseKey(const std::string& text, double secondsSince1970);

    // Clients that ever registered (a lost one stays listed).
    std::map<std::string, QXXPCClientInfo> clientList() const;
    QXXPCServiceManager& manager() { return *manager_; }

    FVXPCServiceDelegate* delegate() const { return delegate_.load(); }
    // Every delegate call runs on the service's serial queue, in the order
    // the events came; once this returns, the old delegate is not called again.
    void setDelegate(FVXPCServiceDelegate* delegate);

    void connectedClientInfo(const QXXPCClientInfo& info) override;
    void disconnectedInterruptClientInfo(const std::optional<QXXPCClientInfo>& info) override;
    void disconnectedInvalidationClientInfo(const std::optional<QXXPCClientInfo>& info) override;
    void errorClientAccessDeny(const std::string& text) override;
    void recvData(const XPCBlob& data, const std::string& xpcClientId) override;
    void recvRequestRoomEndpoint(const std::string& key,
                                 const std::function<void(XPCListenerEndpoint)>& reply) override;

private:
    void asyncProcessConnected(const QXXPCClientInfo& info);
    void toDelegate(std::function<void(FVXPCServiceDelegate&)> call);

    std::shared_ptr<QXXPCServiceManager> manager_;
    std::atomic<FVXPCServiceDelegate*> delegate_{nullptr};
    mutable std::mutex listMutex_;
    std::map<std::string, QXXPCClientInfo> clientList_;
    // Last, so it is drained first when the service goes away.
    curalis::platform::SerialExecutor queue_{"com.talmoro.qx.fv.host.network.xpc.queue.serial"};
};

// The log viewer's service role.
class XPCServiceLogViewer : public XPCServiceExtend {
public:
    static constexpr const char* kServiceName = "com.talmoro.qx.log.viewer.xpc.service";
    // false when the name cannot be taken (another live viewer, no runtime folder).
    bool startXPCService();
    void stopXPCService();
};
