// Real HTTP proxies for tests, each on a free loopback port with its own
// configuration, logs and pid file in a private folder, stopped by pid.
#pragma once

#include "TestHarness.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace curalis::testing {

// squid with any mix of Basic (basic_ncsa_auth), Digest (digest_file_auth)
// and NTLM (ntlm_fake_auth, which takes any user) authentication. Without
// a scheme it lets everyone through. CONNECT is allowed to every port.
class SquidPeer {
public:
    struct Options {
        bool basic = false;
        bool digest = false;
        bool ntlm = false;
        std::map<std::string, std::string> users;  // user -> password (Basic, Digest)
        std::string realm = "curalis";
    };
    explicit SquidPeer(const Options& options);
    ~SquidPeer();
    SquidPeer(const SquidPeer&) = delete;
    SquidPeer& operator=(const SquidPeer&) = delete;

    // False when squid is not installed or did not come up; see startError().
    bool started() const { return started_; }
    const std::string& startError() const { return error_; }
    int port() const { return port_; }
    // The access log as written so far (squid writes a line when a
    // transaction ends).
    std::string accessLog() const;
    // Lines of the access log that contain every one of the given texts.
    std::vector<std::string> accessLogLines(const std::vector<std::string>& needles) const;
    // Waits until at least n lines match; returns the lines seen.
    std::vector<std::string> waitForAccessLogLines(const std::vector<std::string>& needles, size_t n,
                                                   std::chrono::milliseconds timeout) const;
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    TempDir dir_{"curalis-squid"};
    ChildProcess process_;
    int port_ = 0;
    bool started_ = false;
    std::string error_;
};

// tinyproxy, optionally with BasicAuth for one user.
class TinyproxyPeer {
public:
    struct Options {
        std::string user;      // empty: no authentication
        std::string password;
    };
    explicit TinyproxyPeer(const Options& options);
    ~TinyproxyPeer();
    TinyproxyPeer(const TinyproxyPeer&) = delete;
    TinyproxyPeer& operator=(const TinyproxyPeer&) = delete;

    bool started() const { return started_; }
    const std::string& startError() const { return error_; }
    int port() const { return port_; }
    std::string log() const;

private:
    TempDir dir_{"curalis-tinyproxy"};
    ChildProcess process_;
    int port_ = 0;
    bool started_ = false;
    std::string error_;
};

// A misbehaving proxy for the cases real proxies never show: it answers
// every CONNECT with a scripted reply, possibly split into small writes or
// not at all. It speaks just enough HTTP to read a request head.
class ScriptedProxy {
public:
    enum class Mode {
        Silent,          // accept, read the request, never answer
        Endless407,      // answer every request with 407 and a Basic challenge
        Split200,        // answer 200 one byte per write, then send `greeting`
        CloseAtOnce,     // close the connection after reading the request
        OversizedHead,   // an answer head that never ends
    };
    explicit ScriptedProxy(Mode mode, std::string greeting = {});
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    int port() const { return port_; }
    // Request heads received, in order.
    std::vector<std::string> requests() const;
    // Connections accepted so far.
    int connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A TCP echo server on loopback: what a tunnel reaches at the far end.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    int port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// Sends text on a connected socket and reads as many bytes back (what an
// echo at the far end returns); fewer when the peer goes quiet for 5 s.
std::string roundTrip(int fd, const std::string& text);

}  // namespace curalis::testing
