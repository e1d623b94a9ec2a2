#include "push/ZKMqttCallback.h"

#include <cstdint>
#include <memory>

#include "push/ZKMqttManager.h"

namespace {

thread_local int callbackDepth = 0;
thread_local std::uint64_t innermostGeneration = 0;

// Marks the thread as inside a library callback of one client and holds
// that client's manager for as long as the entry point runs; no manager
// when the client is closed already or the manager is going.
class CallbackScope {
public:
    explicit CallbackScope(void* context, bool lost = false)
        : generation_(reinterpret_cast<std::uintptr_t>(context)), saved_(innermostGeneration)
    {
        ++callbackDepth;
        innermostGeneration = generation_;
        gate_ = ZKMqttManager::enterCallback(generation_, lost, manager_);
    }
    ~CallbackScope()
    {
        if (manager_)
            ZKMqttManager::leaveCallback(*gate_);
        innermostGeneration = saved_;
        --callbackDepth;
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    ZKMqttManager* manager() const { return manager_; }

private:
    std::uint64_t generation_;
    std::uint64_t saved_;
    ZKMqttManager* manager_ = nullptr;
    // Kept by the callback itself: a manager that stopped waiting for it
    // is never freed under the count it holds.
    std::shared_ptr<ZKMqttManager::CallbackGate> gate_;
};

}  // namespace

bool ZKMqttCallback::insideLibraryCallback()
{
    return callbackDepth > 0;
}

std::uint64_t ZKMqttCallback::callbackGeneration()
{
    return innermostGeneration;
}

void* ZKMqttCallback::contextFor(std::uint64_t generation)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(generation));
}

void ZKMqttCallback::callbackConnectionLost(void* context, char* cause)
{
    CallbackScope scope(context, true);
    if (ZKMqttManager* manager = scope.manager())
        manager->callback().connectionLost(*manager, cause);
}

int ZKMqttCallback::callbackMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message)
{
    CallbackScope scope(context);
    if (ZKMqttManager* manager = scope.manager())
        return manager->callback().messageArrived(*manager, topicName, topicLen, message);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    return 1;
}

void ZKMqttCallback::callbackDelevered(void* context, MQTTClient_deliveryToken token)
{
    CallbackScope scope(context);
    if (ZKMqttManager* manager = scope.manager())
        manager->callback().delivered(*manager, token);
}

void ZKMqttCallback::connectionLost(ZKMqttManager& manager, char* cause)
{
    manager.connectionLost(cause);
}

int ZKMqttCallback::messageArrived(ZKMqttManager& manager, char* topicName, int, MQTTClient_message* message)
{
    manager.messageArrived(topicName, message);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    return 1;
}

void ZKMqttCallback::delivered(ZKMqttManager& manager, MQTTClient_deliveryToken token)
{
    manager.delivered(token);
}
