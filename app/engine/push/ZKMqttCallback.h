// The entry points the MQTT library calls, with the registering
// ZKMqttManager as context. Each forwards to the manager; while one runs,
// its thread counts as inside a library callback, where the client must
// not be destroyed.
#pragma once

#include <MQTTClient.h>

class ZKMqttManager;

class ZKMqttCallback {
public:
    virtual ~ZKMqttCallback() = default;

    static void callbackConnectionLost(void* context, char* cause);
    static int callbackMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
    static void callbackDelevered(void* context, MQTTClient_deliveryToken token);

    void connectionLost(ZKMqttManager& manager, char* cause);
    // Always 1: the message is taken (and freed here).
    int messageArrived(ZKMqttManager& manager, char* topicName, int topicLen, MQTTClient_message* message);
    void delivered(ZKMqttManager& manager, MQTTClient_deliveryToken token);

    // Whether the calling thread is running one of the entry points.
    static bool insideLibraryCallback();
};
