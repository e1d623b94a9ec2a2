// The entry points the MQTT library calls. Their context names one library
// client by its generation (every connect makes a new one); the entry point
// finds the ZKMqttManager that made that client and forwards to it. A
// callback of a client that is closed already, or of a manager that is
// going, is dropped (a message is freed and taken). While one runs, its
// thread counts as inside a library callback of that client, where the
// client must not be destroyed.
#pragma once

#include <cstdint>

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
    // The generation of the client whose callback the calling thread runs
    // (the innermost one); 0 outside a callback.
    static std::uint64_t callbackGeneration();
    // The context the library is given for the client of `generation`.
    static void* contextFor(std::uint64_t generation);
};
