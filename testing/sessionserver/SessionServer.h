// A stand-in for the agent session server, on 127.0.0.1 with a free port,
// written from the packet format alone (its own codec):
//
//   frame:   L (uint32 little-endian, clear) | L + 4 body bytes, each XORed with 0xA7
//   body:    int32 command code, then fields: int32 little-endian; string =
//            int32 byte count + bytes
//
// Transports: plain TCP, the look-alike TLS framing (canned handshake
// flights, then data records) or real TLS (OpenSSL, a self-signed
// certificate made when the server starts). It answers a login (30100) as
// scripted, answers keep-alives (30200) and can push agent commands (30300).
// A connection is closed, and its thread joined, as soon as its exchange
// ends (the client closed it or sent what the double cannot read), so a
// double that serves for hours holds only the connections open now.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace curalis::testing {

class SessionServer {
public:
    enum class Transport { Plain, Lookalike, Tls };
    enum class LoginAnswer { Accept, Refuse, Silent };
    struct Options {
        Transport transport = Transport::Plain;
        LoginAnswer login = LoginAnswer::Accept;
        bool answerKeepAlive = true;
    };
    struct Login {
        std::string product;
        std::int32_t version = -1;
        std::string guid;
        std::string logoutAddress;
    };

    explicit SessionServer(Options options);
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    int port() const { return port_; }
    bool started() const { return port_ > 0; }

    // Queues a 30300 packet (a text field, then `envelope`) for the newest
    // connection; sent by that connection's thread.
    void injectAgentCommand(const std::vector<std::uint8_t>& envelope);
    // Queues any raw frame (length and scrambled body made here).
    void injectPacket(const std::vector<std::uint8_t>& body);

    std::vector<Login> logins() const;
    int keepAlives() const;
    int connections() const;
    // Whether every connection so far has ended (the client closed it).
    bool allClosed() const;
    // Threads of connections the double still holds (not yet joined).
    int heldThreads() const;
    // Waits until `done` holds (checked whenever something arrives).
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    // The frame and field helpers, for tests that build envelopes.
    static void putInt32(std::vector<std::uint8_t>& out, std::int32_t v);
    static void putString(std::vector<std::uint8_t>& out, const std::string& s);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace curalis::testing
