// libzkhp: one direct TCP connection to one peer.
//
// Each side gathers its candidates (private IPv4 addresses with one port, and
// what a STUN server reached over TCP says about its public address and NAT),
// sends them to the peer as a candidate text through some other channel, and
// once it holds the peer's text runs a connect race that yields one connected
// socket. Typical use:
//
//   LibZkHp* hp = CreateZkhp();
//   hp->Discovery("stun.example", 3478);
//   Candidates* mine = hp->GetMyInfo();        // owned by hp
//   mine->SetServerEnabled(isServer);
//   send P2PInfoHeader() + mine->Array() + '\0' to the peer ...
//   int fd = hp->Connect(peerText, peerTextLength);   // -1 when nothing connected
//   ...
//   hp->Disconnect();
//   DeleteZkhp(hp);
//
// The socket Connect returns is non-blocking; the caller owns it until
// Disconnect, which closes it. The side whose server flag is clear (the TLS
// client) speaks first on it: the peer's Connect returns the connection
// those first bytes arrive on, so that both end on the same one.
#pragma once

#include "utils/candidates.h"
#include "utils/zkhp_api.h"
#include "utils/zkhp_log.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace libzkhp {

class AsyncConnector;
class StunTcpClient;

class ZKHP_API LibZkHp {
public:
    LibZkHp();
    virtual ~LibZkHp();
    LibZkHp(const LibZkHp&) = delete;
    LibZkHp& operator=(const LibZkHp&) = delete;

    // Gathers the own candidates: local addresses with one port, and when a
    // STUN host is given and reachable, the NAT behaviour it reports. Always
    // true; an unreachable server leaves the NAT fields at their defaults.
    bool Discovery(const char* host, int port);
    // Runs the connect race against the peer's zero-terminated candidate text;
    // returns the connected socket, or -1 (also at once, with a log line,
    // for a text refused unread: larger than 16 KiB, nested deeper than 16
    // levels, or with a "cert_sha256" that is no SHA-256).
    int Connect(char* peerText);
    // The same with a text of known length (need not be zero-terminated).
    int Connect(const char* peerText, size_t length);
    // The same with a candidate set the caller holds (copied).
    int Connect(Candidates& peer);
    // Closes the socket and drops the own candidates; returns 0.
    int Disconnect();
    // Whether own candidates exist (Discovery ran since creation or Disconnect).
    bool IsConnectable();
    bool IsConnected();
    // The own candidate set, or null; valid until the next Discovery,
    // Disconnect or destruction.
    Candidates* GetMyInfo();
    int GetZkhpNumber();

private:
    int Race(std::unique_ptr<Candidates> peer);

    std::atomic<int> socket_{-1};
    int number_;
    std::mutex lock_;
    // One discovery at a time: the STUN client and its connection are the
    // instance's, used by one thread at a time.
    std::mutex discovery_;
    std::shared_ptr<Candidates> candidates_;
    std::unique_ptr<AsyncConnector> connector_;
    std::unique_ptr<StunTcpClient> stun_;
};

ZKHP_API LibZkHp* CreateZkhp();
// Null is ignored.
ZKHP_API void DeleteZkhp(LibZkHp* instance);
// Installs the process-wide log callback, its threshold and its user value.
ZKHP_API void RegisterZkhpLogCallback(ZkhpLogCallback callback, ZKHP_LOG_LEVEL level, void* user);
// "p2pinfo": the seven bytes in front of a candidate text in a candidate message.
ZKHP_API const char* P2PInfoHeader();
// "1.0.2.1".
ZKHP_API const char* Version();

}  // namespace libzkhp

// Hosts written against the unqualified names see the same declarations;
// the exported symbols stay those of the namespace.
using libzkhp::Candidates;
using libzkhp::CreateZkhp;
using libzkhp::DeleteZkhp;
using libzkhp::LibZkHp;
using libzkhp::P2PInfoHeader;
using libzkhp::RegisterZkhpLogCallback;
using libzkhp::ZKHP_LOG_LEVEL;
using libzkhp::ZkhpLogCallback;
