/*
 * Implements the LibZkHp facade. Discovery builds a candidate set from the local addresses and,
 * when the STUN server is reachable, from its report, then stores it under lock_. Connect parses
 * or copies the peer's set and passes a copy of the own set, with the peer's, to the connector's
 * race; the resulting descriptor is kept in socket_. Disconnect closes that descriptor and drops
 * the own set, so Connect returns -1 until Discovery runs again.
 */
#include "libzkhp.h"

#include "network/connector.h"
#include "network/netutil.h"
#include "network/tcp_socket.h"
#include "stunclient/stuntcpclient.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace libzkhp {

namespace {
// Each instance takes the next value, starting at 0. Discovery turns it into a private port base
// through PrivatePortBase.
std::atomic<int> ZKHP_NUMBER{0};

constexpr int kPortRange = 100;

std::string set_version()
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", 1, 0, 2, 1);
    return text;
}

const std::string& versionText()
{
    // Built once, on first use; the static's initialization is thread-safe. Version hands out its
    // c_str, which stays valid for the whole process.
    static const std::string text = set_version();
    return text;
}

// Builds the text during static initialization, before any Version call.
[[maybe_unused]] const bool versionReady = !versionText().empty();
}  // namespace

LibZkHp::LibZkHp()
    : number_(ZKHP_NUMBER.fetch_add(1)),
      connector_(std::make_unique<AsyncConnector>()),
      stun_(std::make_unique<StunTcpClient>())
{
    ZKHP_LOG(ZKHP_LOG_INFO, "\nCreated LibZkHp - v%s", versionText().c_str());
}

LibZkHp::~LibZkHp()
{
    ZKHP_LOG(ZKHP_LOG_INFO, "Disposed LibZkHp");
    stun_.reset();
    connector_.reset();
    candidates_.reset();
}

bool LibZkHp::Discovery(const char* host, int port)
{
    ZKHP_LOG(ZKHP_LOG_INFO, "LibZkhp::Discovery stun %s:%d", host ? host : "(null)", port);
    discovery_info info;
    const auto addrs = NetUtils::GetLocalAddrs();
    // Every local address gets this same port; isVirtual is not used.
    const int privatePort = NetUtils::GetNextPort(PrivatePortBase(number_), kPortRange);
    for (const auto& [ip, isVirtual] : addrs)
        info.local_ip.emplace_back(ip, privatePort);

    // With a null host or an unreachable server, info keeps its default NAT fields, and the call
    // still returns true.
    if (host) {
        if (!NetUtils::IsConnectable(host, port)) {
            ZKHP_LOG(ZKHP_LOG_INFO, "Unable to connect to STUN Server(%s:%d)", host, port);
        } else {
            ZKHP_LOG(ZKHP_LOG_INFO, "STUN Server %s:%d", host, port);
            // Discoveries on several threads take turns: the STUN client's
            // connection moves between targets and must not be closed or
            // replaced under another thread's request.
            std::lock_guard<std::mutex> turn(discovery_);
            const discovery_info stun = stun_->Discovery(host, port);
            info.mapping_type = stun.mapping_type;
            info.filtering_type = stun.filtering_type;
            info.public_ip = stun.public_ip;
            info.public_port = stun.public_port;
            info.source_ip = stun.source_ip;
            info.source_port = stun.source_port;
            info.error_set = stun.error_set;
        }
    }
    // The previous set is freed at this assignment, which ends any pointer GetMyInfo handed out
    // before.
    auto candidates = std::make_shared<Candidates>(info);
    std::lock_guard<std::mutex> guard(lock_);
    candidates_ = std::move(candidates);
    return true;
}

int LibZkHp::Connect(char* peerText)
{
    // A null text races against a default-built peer set rather than failing.
    if (!peerText)
        return Race(std::make_unique<Candidates>());
    return Connect(peerText, std::strlen(peerText));
}

int LibZkHp::Connect(const char* peerText, size_t length)
{
    auto peer = std::make_unique<Candidates>();
    // A text refused unread (too large, too deep) is no reason to race.
    if (peerText && !peer->Encode(peerText, length))
        return -1;
    return Race(std::move(peer));
}

int LibZkHp::Connect(Candidates& peer)
{
    return Race(std::make_unique<Candidates>(peer));
}

int LibZkHp::Race(std::unique_ptr<Candidates> peer)
{
    // lock_ is held for the whole race, up to seven seconds on the following side. Discovery's
    // store, Disconnect's reset, IsConnectable, GetMyInfo and other Connect calls wait until it
    // ends.
    std::lock_guard<std::mutex> guard(lock_);
    if (!candidates_)
        return -1;
    // The race works on its own copy, so the set it uses cannot change under it.
    auto own = std::make_unique<Candidates>(*candidates_);
    const int fd = connector_->HolePunch(std::move(own), std::move(peer));
    // A lost race stores -1 as well, which makes IsConnected false.
    socket_.store(fd);
    return fd;
}

int LibZkHp::Disconnect()
{
    // Taken and cleared in one step: a second Disconnect cannot close the
    // number again after the system has handed it out anew.
    int fd = socket_.exchange(-1);
    TcpSocket::CloseSocket(fd);
    std::lock_guard<std::mutex> guard(lock_);
    candidates_.reset();
    return 0;
}

bool LibZkHp::IsConnectable()
{
    std::lock_guard<std::mutex> guard(lock_);
    return candidates_ != nullptr;
}

bool LibZkHp::IsConnected()
{
    // True only while a race's descriptor is held, whether or not the peer still keeps the
    // connection.
    return socket_.load() != -1;
}

Candidates* LibZkHp::GetMyInfo()
{
    std::lock_guard<std::mutex> guard(lock_);
    return candidates_.get();
}

int LibZkHp::GetZkhpNumber()
{
    return number_;
}

LibZkHp* CreateZkhp()
{
    return new LibZkHp();
}

void DeleteZkhp(LibZkHp* instance)
{
    delete instance;
}

void RegisterZkhpLogCallback(ZkhpLogCallback callback, ZKHP_LOG_LEVEL level, void* user)
{
    RegisterLogCallback(callback, level, user);
}

const char* P2PInfoHeader()
{
    return "p2pinfo";
}

const char* Version()
{
    return versionText().c_str();
}

}  // namespace libzkhp
