// A gateway test double for the session library's gateway sessions: it takes
// logins over plain TCP, look-alike TLS or real TLS (told apart by the first
// bytes a client sends), pairs a host with the viewer of the same session
// (GUID and channel), hands the host's addresses to the viewer and the
// viewer's path to the host, answers echoes, and relays the tunnel between
// the two legs. Fault knobs make it refuse, stall, misbehave and cut lines.
// It speaks the wire through its own codec (gateway_wire.h); docs/
// testing-gateway.md lists what it does where the clients leave it open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_wire.h"

namespace curalis::testing::gateway {

enum class LegKind { Plain, Lookalike, Tls };
const char* LegKindName(LegKind kind);

// Which way tunnel bytes travel through the double.
enum class Direction { HostToViewer, ViewerToHost };

// A one-shot fault on relayed tunnel bytes. Byte counts start when the relay
// starts (the path handshake included) or when the fault is armed, whichever
// is later; packet and checkpoint numbers count from the relay's start and
// are only followed in a pair's first relay (no re-login on either leg) with
// visible plaintext (not end-to-end TLS).
struct TunnelFault {
    enum class Kind {
        None,
        ResetAfterBytes,      // forward count bytes, then reset both legs
        BlackHoleAfterBytes,  // forward count bytes, then neither read nor write either leg
        CutInPacket,          // reset both legs once offset bytes of data packet number count are through
        CutAfterCheckpoint,   // reset both legs right after the answer to checkpoint number count
    };
    Kind kind = Kind::None;
    Direction direction = Direction::HostToViewer;  // the direction of the counted bytes, packets or checkpoint requests
    int64_t count = 0;
    // CutInPacket: bytes of the packet (its 16-byte head included) that get
    // through; 0 cuts before the packet, -1 (or more than the packet) after it.
    int64_t offset = 0;
};

// Knobs. Counts name "the first k"; -1 means every one.
struct Options {
    uint8_t scramble_mask = 0x5A;  // the byte scramble's mask, shared with the clients
    int32_t gateway_version = 3;   // in every login result; a client refuses above 3
    int refuse_logins = 0;         // answer the first k logins with 40133
    int refuse_relogins = 0;       // answer the first k re-logins ("[re]-" GUIDs) with 40133
    int delay_ms = 0;              // pause before each answer of the double's own (results, echo answers)
    int unexpected_frames = 0;     // the first k accepted legs get a frame of an unknown type after their result
    int close_mid_frame = 0;       // the first k login results stop after half their bytes and the leg closes
    int stall_mid_result = 0;      // the first k login results stop halfway on the wire (a real-TLS one inside its record); the leg stays open and silent
    int drip_ms = 0;               // login results go out one byte of the wire at a time, this far apart (a real-TLS one inside one record)
    int flight_delay_ms = 0;       // pause before each flight of the look-alike server handshake
    int piece_ms = 0;              // a gateway that keeps every wait of its client and no more: its handshakes (each look-alike or real-TLS record, renewals too) and its login results (a real-TLS one as two records, the length and the rest) go out a piece at a time, each this long after the last
    int reset_handshakes = 0;      // the first k look-alike or real-TLS legs are reset once their client hello has come
    int reset_logins = 0;          // the first k logins are read and answered with a reset
    int silent_logins = 0;         // the first k logins are read and never answered; the leg stays open and silent
    int endless_answers = 0;       // the first k logins get an answer without end (below) in place of their result
    int renew_tls = 0;             // the first k real-TLS results order a TLS renewal (40201 30000)
    int32_t order = 0;             // 40201 value in the other real-TLS results; 0 sends none
    bool end_to_end_tls = false;   // real-TLS pairs: host and viewer renew TLS end to end, the double relays raw bytes
    std::string answer;            // when set, these bytes go out in place of every accepted login's result
    TunnelFault fault;
};

// One login as the double read it.
struct LoginRecord {
    LegKind transport = LegKind::Plain;
    LoginBody body;
    bool accepted = false;  // answered with 40121
};

// What happened, for tests that wait on the double.
struct Event {
    enum class Kind {
        Login,       // value 1 accepted, 0 refused (or reset, left silent, answered without end)
        HostInfo,    // a host's addresses reached a viewer
        Path,        // a viewer's path reached its host; value the path
        RelayStart,
        RelayEnd,
        Echo,        // an echo was answered
        Fault,       // a tunnel fault fired (or CutAll / BlackHoleAll, or a handshake reset)
        Renewal,     // a TLS renewal was ordered and done
        BadInput,    // a leg was dropped for input the double cannot read
    };
    Kind kind;
    std::string session;  // GUID (without re-login prefix) ":" channel
    int64_t value = 0;
    std::string detail;
};

class GatewayServer {
public:
    explicit GatewayServer(Options options = {});
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port); returns the port, or -1.
    int Start(int port = 0);
    // Ends every leg and joins every thread.
    void Stop();
    int port() const { return port_; }

    // New knobs for what comes next; the counts start again.
    void SetOptions(const Options& options);
    // Arms a tunnel fault in place of the armed one.
    void ArmFault(const TunnelFault& fault);
    // Resets both legs of every relayed pair now; the number of pairs.
    int CutAll();
    // Stops every relayed pair now, keeping its legs open; the number of pairs.
    int BlackHoleAll();

    std::vector<LoginRecord> Logins();
    std::vector<Event> Events();
    // Waits until count events of the kind have happened; false on time-out.
    bool WaitForEvents(Event::Kind kind, size_t count, std::chrono::milliseconds timeout);
    size_t CountEvents(Event::Kind kind);
    // Legs whose client connection the double still holds.
    size_t OpenLegs();

    // Optional sink for one line per event (the program prints them).
    void SetLog(std::function<void(const std::string&)> log);

private:
    struct Leg;
    struct Pair;
    struct RelayState;
    struct Follower;
    friend struct Leg;

    void AcceptLoop();
    void RunLeg(const std::shared_ptr<Leg>& leg);
    bool OpenTransport(const std::shared_ptr<Leg>& leg);
    bool Login(const std::shared_ptr<Leg>& leg);
    std::optional<size_t> ReadLogin(Leg& leg, std::chrono::steady_clock::time_point deadline, LoginBody& login);
    void Register(const std::shared_ptr<Leg>& leg, const LoginBody& login);
    void DeliverHostInfoLocked(Pair& pair);
    bool Bad(Leg& leg, const std::string& why);
    void FrameLoop(const std::shared_ptr<Leg>& leg);
    bool HandleFrames(const std::shared_ptr<Leg>& leg);
    bool Relay(const std::shared_ptr<Leg>& leg, bool flush);
    void OnHostAddresses(const std::shared_ptr<Leg>& leg, const std::string& body);
    bool OnPath(const std::shared_ptr<Leg>& leg, const std::string& frame, int32_t path);
    void OnLegEnd(const std::shared_ptr<Leg>& leg);
    void EndRelayLocked(Pair& pair);
    int OrderRelays(int command, const char* detail);
    bool ClaimFault(uint64_t generation, const std::string& session, const std::string& detail);
    bool Take(int Options::*count);
    bool Pause(int ms);
    // Sends each piece as it stands on the wire, piece_ms after the last;
    // false when the client went away or the server stops.
    bool SendPieces(Leg& leg, const std::vector<std::string>& pieces, int piece_ms);
    // SendPieces for the records of a real-TLS handshake; empty without
    // pacing.
    std::function<bool(const std::string&)> PieceSender(Leg& leg, int piece_ms);
    // A login result as the pieces the client reads it in: a real-TLS one
    // as its length and then the rest (two records), any other whole.
    std::vector<std::string> ResultPieces(Leg& leg, const std::string& result);
    void Record(Event event);
    void ReapFinished();

    std::mutex mutex_;  // options, pairs, legs, records
    std::condition_variable cv_;
    Options options_;
    uint64_t fault_generation_ = 1;
    std::map<std::string, std::shared_ptr<Pair>> pairs_;
    std::vector<std::shared_ptr<Leg>> legs_;
    std::vector<LoginRecord> logins_;
    std::vector<Event> events_;
    std::function<void(const std::string&)> log_;

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    void* tls_ctx_ = nullptr;
};

}  // namespace curalis::testing::gateway
