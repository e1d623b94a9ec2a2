#include "push/ZKMqttCallback.h"

#include "push/ZKMqttManager.h"

namespace {

thread_local int callbackDepth = 0;

// Marks the thread as inside a library callback and counts the callback
// on the manager, for as long as the entry point runs.
class CallbackScope {
public:
    explicit CallbackScope(ZKMqttManager& manager) : manager_(manager)
    {
        ++callbackDepth;
        manager_.callbackStarted();
    }
    ~CallbackScope()
    {
        manager_.callbackEnded();
        --callbackDepth;
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    ZKMqttManager& manager_;
};

}  // namespace

bool ZKMqttCallback::insideLibraryCallback()
{
    return callbackDepth > 0;
}

void ZKMqttCallback::callbackConnectionLost(void* context, char* cause)
{
    auto& manager = *static_cast<ZKMqttManager*>(context);
    CallbackScope scope(manager);
    manager.callback().connectionLost(manager, cause);
}

int ZKMqttCallback::callbackMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message)
{
    auto& manager = *static_cast<ZKMqttManager*>(context);
    CallbackScope scope(manager);
    return manager.callback().messageArrived(manager, topicName, topicLen, message);
}

void ZKMqttCallback::callbackDelevered(void* context, MQTTClient_deliveryToken token)
{
    auto& manager = *static_cast<ZKMqttManager*>(context);
    CallbackScope scope(manager);
    manager.callback().delivered(manager, token);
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
