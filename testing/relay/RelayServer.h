// A relay server test double: TLS on a loopback port, members joining phase
// spaces with CONNECT, member lists, In/Out events, keep-alive answers and
// forwarding of data messages to everyone or to target lists, plus scripted
// faults. It speaks the wire format through its own codec (relay_wire.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_wire.h"

namespace curalis::testing::relay {

struct Faults {
    bool deny_login = false;           // CONNACK with result 0
    bool silent_after_tcp = false;     // accept, then never start TLS
    bool silent_after_tls = false;     // finish the handshake, then never answer
    bool close_after_connack = false;  // answer CONNECT, then close
    bool close_before_connack = false; // take CONNECT, then close without answering
    bool ignore_pings = false;         // no PINGRESP
    bool drop_p2pinfo = false;         // do not forward binary "p2pinfo" messages
    // Forward "p2pinfo" messages with the candidate text this gives for the
    // one sent (as another sender would have written it).
    std::function<std::string(const std::string&)> rewrite_p2pinfo;
    int stall_mid_body_ms = 0;         // send each frame in two parts with this pause between
    // A slow but steady link from each member: its session reads at most
    // this many bytes a second (0: no limit), a TLS record at a time, through
    // a receive buffer of 16 KiB (set before Start, from the connection's
    // first segment on; set later, the relay may have offered a window
    // beyond it, whose excess the kernel drops, and the member's resends
    // back off for seconds). What a member sent before its connection ended
    // is still read whole.
    int read_bytes_per_second = 0;
    // A link in turns: each session reads only once every read_turn_ms,
    // and then what its receive buffer of 16 KiB holds at that moment (the
    // rate above is not used). A relay that takes bytes just before each limit
    // of a member that waits for progress runs out.
    int read_turn_ms = 0;
    // Send each joined member a keep-alive request this often (0: never),
    // as a relay that checks its members does. Its segments also tell the
    // member's side of the connection how much room the relay has.
    int ping_every_ms = 0;
    // Keep-alive requests sent each time (with ping_every_ms), in one
    // record: a relay that floods its members with requests, faster than a
    // slow link (above) lets their answers come back.
    int ping_burst = 1;
    // The largest segment a member may send (the listening socket's
    // TCP_MAXSEG; takes effect only when set before Start; 0: loopback's
    // own, about 64 KiB). A wide-area link's 1460 bytes keep a small receive
    // buffer working as it would there: loopback's large segments fill it
    // many times over in the kernel's count, and its room then reaches the
    // member only by fits and starts.
    int segment_bytes = 0;
    // Take DISCONNECT (the others hear the member left), then neither read
    // nor write nor close that connection until the server stops: a relay
    // that never ends a leaving member's connection.
    bool hold_after_disconnect = false;
};

// A message a member sent to the relay.
struct Received {
    uint32_t member = 0;  // tag the relay gave the sender (0 before CONNACK)
    Frame frame;
};

class RelayServer {
public:
    explicit RelayServer(Faults faults = {});
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Listens on address:port (0: any free port); returns the port, or -1.
    int Start(int port = 0, const std::string& address = "127.0.0.1");
    void Stop();
    int port() const { return port_; }

    void SetFaults(const Faults& faults);
    // Before Start: serve this certificate (chain) and key from PEM files
    // instead of a throw-away self-signed pair.
    void SetCertificate(const std::string& cert_file, const std::string& key_file);
    // Keep the bodies of forwarded data messages in ReceivedMessages() (on
    // by default; off for long runs that would fill the memory).
    void SetRecordData(bool on);
    // Data messages forwarded so far and their bytes.
    uint64_t ForwardedMessages() const { return forwarded_.load(); }

    // Sends raw bytes, or a Destory event, to the member with that tag.
    bool SendRaw(uint32_t member, const std::string& bytes);
    bool SendDestory(uint32_t member);

    // Everything members sent, in arrival order.
    std::vector<Received> ReceivedMessages();
    // Waits until a received message satisfies pred; false on time-out.
    bool WaitFor(const std::function<bool(const Received&)>& pred, std::chrono::milliseconds timeout);
    // Tags of the members currently in a phase space.
    std::vector<uint32_t> Members(const std::string& phase_space_id);
    int AcceptedConnections() const { return accepted_.load(); }

private:
    struct Session;

    void AcceptLoop();
    void SessionLoop(std::shared_ptr<Session> session);
    void EndSession(const std::shared_ptr<Session>& session);
    void Handle(const std::shared_ptr<Session>& session, Frame frame);
    void Join(const std::shared_ptr<Session>& session, const Frame& frame);
    void Leave(const std::shared_ptr<Session>& session, uint8_t disconnect_type);
    void Forward(const std::shared_ptr<Session>& session, Frame frame);
    void Record(const std::shared_ptr<Session>& session, const Frame& frame);
    std::vector<std::shared_ptr<Session>> Others(const std::shared_ptr<Session>& session);
    std::shared_ptr<Session> FindMember(uint32_t tag);
    Faults faults();

    Faults faults_;
    std::mutex mutex_;  // faults, sessions, received
    std::condition_variable received_cv_;
    std::vector<Received> received_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<std::thread> threads_;
    uint32_t next_tag_ = 1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<uint64_t> forwarded_{0};
    bool record_data_ = true;
    std::string cert_file_;
    std::string key_file_;
    std::thread accept_thread_;
    void* ssl_ctx_ = nullptr;
};

}  // namespace curalis::testing::relay
