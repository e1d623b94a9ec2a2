// Hands an already connected socket (a proxy tunnel, or a direct connection
// made by us) to an MQTT client library that can only open its own
// connections: the library is told to use an HTTP proxy at a one-shot
// listener on 127.0.0.1, and the listener answers the library's CONNECT
// request with 200 and from then on relays bytes both ways between the
// library's connection and the adopted socket.
//
// The listener takes exactly one connection, and only one made from this
// process; it stops listening after that or when the time limit passes.
// The relay ends, closing both sockets, when either side closes or on
// stop(). Nothing crosses before the library's request has been answered.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class MqttSocketShim {
public:
    // Takes ownership of `adopted` (closed when the relay ends, or at once
    // when no listener could be set up). `acceptLimit` bounds the wait for
    // the library's connection and its request.
    MqttSocketShim(int adopted, std::chrono::milliseconds acceptLimit);
    ~MqttSocketShim();  // stop()
    MqttSocketShim(const MqttSocketShim&) = delete;
    MqttSocketShim& operator=(const MqttSocketShim&) = delete;

    // False when no listener could be set up.
    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    // "127.0.0.1:<port>": what the library takes as its proxy.
    std::string proxyAddress() const;
    // Whether the library's request was answered and the relay runs (or ran).
    bool relayed() const { return relayed_.load(); }

    // Ends the relay (or the wait), closes both sockets and joins the thread.
    void stop();

private:
    void run();
    bool answerRequest(int client, std::chrono::steady_clock::time_point deadline);
    void relay(int client);

    int adopted_ = -1;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd: readable once stop() was called
    int port_ = 0;
    std::chrono::milliseconds acceptLimit_;
    std::atomic<bool> relayed_{false};
    std::thread thread_;
};
