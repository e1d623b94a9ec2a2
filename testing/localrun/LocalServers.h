// Every server a diagnosis run talks to, on free loopback ports, and a
// private folder (0700) that points the program at them: a copy of the
// bundle's resources with a server list naming these servers, a settings
// file (trusted CA, the agent's installation root, the product's web
// site), a stand-in agent installation, a desktop entry for https and the
// relay double's certificate, which the program is told to trust. The
// doubles run in this process; squid runs as a child stopped by pid. The
// destructor stops everything and removes the folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestHarness.h"

namespace curalis::testing {

class GatewayFront;
class SquidPeer;
class WebServicesDouble;
class SessionServer;
namespace gateway { class GatewayServer; }
namespace relay { class RelayServer; }

class LocalServers {
public:
    enum class Proxy { None, Basic, Digest, Ntlm };
    struct Options {
        // The program's bundle (bin/, lib/, Resources/).
        std::filesystem::path bundle;
        Proxy proxy = Proxy::None;
        // The gateway double refuses every login and the relay every join.
        bool refuseGatewayLogins = false;
        // Every login the gateway double would accept fails this way
        // instead: its result replaced by bytes that are no frame, cut off
        // half way with the connection closed, the connection reset at the
        // client hello or once the login is read, the login never answered,
        // or answered without end.
        enum class LoginFault { None, Garbage, Cut, ResetHello, Reset, Silent, Endless };
        LoginFault gatewayLoginFault = LoginFault::None;
    };
    // The proxy user the program is given (any user passes NTLM).
    static constexpr const char* kProxyUser = "curalis";
    static constexpr const char* kProxyPassword = "curalis-proxy-secret";

    // Starts every server and writes the folder; throws std::runtime_error
    // saying what could not be started.
    explicit LocalServers(const Options& options);
    ~LocalServers();
    LocalServers(const LocalServers&) = delete;
    LocalServers& operator=(const LocalServers&) = delete;

    const std::filesystem::path& folder() const { return folder_.path(); }
    // The variables the program runs with (added to the caller's own).
    const std::map<std::string, std::string>& environment() const { return environment_; }
    // The program inside the bundle.
    std::filesystem::path program() const { return options_.bundle / "bin" / "CuralisFVMac"; }
    // One line per server: what it is and where it listens.
    const std::vector<std::string>& servers() const { return summary_; }

    WebServicesDouble& webServices() { return *web_; }
    SessionServer& sessionServer() { return *session_; }
    gateway::GatewayServer& gateway() { return *gateway_; }
    relay::RelayServer& relay() { return *relay_; }
    GatewayFront& gatewayFront() { return *front_; }
    // Null when the run goes without proxy.
    SquidPeer* squid() { return squid_.get(); }

private:
    void writeFolder();

    Options options_;
    TempDir folder_{"curalis-local-run"};
    std::unique_ptr<SessionServer> session_;
    std::unique_ptr<WebServicesDouble> web_;
    std::unique_ptr<gateway::GatewayServer> gateway_;
    std::unique_ptr<relay::RelayServer> relay_;
    std::unique_ptr<GatewayFront> front_;
    std::unique_ptr<SquidPeer> squid_;
    int gatewayPort_ = -1;
    std::map<std::string, std::string> environment_;
    std::vector<std::string> summary_;
};

}  // namespace curalis::testing
