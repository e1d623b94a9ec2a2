// Receives the events of a ZKMqttManager's client. Called on the MQTT
// library's threads.
#pragma once

#include <optional>
#include <string>

class ZKMqttManagerDelegate {
public:
    virtual ~ZKMqttManagerDelegate() = default;
    // A message on a subscribed topic; the text is none when the payload
    // is no UTF-8.
    virtual void received(const std::optional<std::string>& message, const std::string& topic) = 0;
    // The broker confirmed the delivery of a published message.
    virtual void sended(int token) = 0;
    // The connection was lost; the cause is empty when the library gave none.
    virtual void disconnected(const std::string& cause) = 0;
};
