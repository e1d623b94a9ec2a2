#include "GatewayServer.h"

#include "SelfSignedTls.h"
#include "TestHarness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace curalis::testing::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHandshakeTime = 20s;     // a client's handshake reads wait as long
constexpr auto kLoginTime = 30s;         // from accept to a whole login message
constexpr auto kDrainTime = 2s;          // how long a cut waits for its last bytes to be taken
constexpr size_t kMaxLogin = 65536;      // a client builds its login in a 2048-byte buffer
constexpr int32_t kMaxFrameBody = 4096;  // any other frame a client sends is a few bytes
constexpr size_t kBacklogLimit = 1 << 20;
constexpr size_t kReadChunk = 256 * 1024;

// A throw-away key and self-signed certificate for this instance; at most
// TLS 1.2 (the clients' TLS library speaks no more), and no tickets, so that
// no message follows the handshake and a renewal starts on a clean
// connection.
SSL_CTX* MakeServerContext()
{
    SSL_CTX* ctx = curalis::testing::makeSelfSignedServerContext("gateway.test");
    if (ctx == nullptr)
        return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    return ctx;
}

void WakeFd(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

void DrainFd(int fd)
{
    uint64_t value;
    ssize_t n = read(fd, &value, sizeof(value));
    (void)n;
}

// Cuts bytes into the records they hold (a TLS or look-alike header of 5
// bytes, the body length in bytes 3-4); a record cut off stays whole in
// the last piece.
std::vector<std::string> SplitRecords(const std::string& bytes)
{
    std::vector<std::string> records;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t size = bytes.size() - at;
        if (size >= 5) {
            const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            size = std::min(size, 5 + ((static_cast<size_t>(h[3]) << 8) | h[4]));
        }
        records.push_back(bytes.substr(at, size));
        at += size;
    }
    return records;
}

int MillisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 200 ? 200 : left);
}

enum class Io { Ok, Eof, Error };

// What a leg does once a queued message has gone out.
enum class After { None, Relay, RawThenRelay, Idle, BlackHole, Close, Reset };

// What a leg does with bytes from its client.
enum class Phase {
    Frames,     // gateway frames: echoes, host addresses, path
    Relay,      // tunnel bytes to the partner
    Idle,       // a host on a direct path: read and drop until it closes
    BlackHole,  // neither read nor write
};

enum Command { kNoCommand = 0, kCloseNow = 1, kResetNow = 2, kBlackHoleNow = 3 };

std::string SessionKey(const LoginBody& l)
{
    return l.session_guid() + ":" + std::to_string(l.channel_type);
}

}  // namespace

const char* LegKindName(LegKind kind)
{
    switch (kind) {
    case LegKind::Plain:
        return "plain";
    case LegKind::Lookalike:
        return "look-alike TLS";
    case LegKind::Tls:
        return "real TLS";
    }
    return "?";
}

// Shared by the two legs of one relay.
struct GatewayServer::RelayState {
    int channel = 0;
    bool follow = false;                // tunnel packets are followed (first relay, plaintext visible)
    std::atomic<int> host_version{-1};  // from the host's 41012
    std::atomic<int> tunnel_mode{-1};   // the viewer's reconnect mode from its 41011
};

// Follows one direction of a relay: the path handshake frames, then the
// tunnel's packet heads and bodies, so that cuts can fall on packet
// positions.
struct GatewayServer::Follower {
    enum class State { Handshake, Heads, Body, Opaque };
    State state = State::Handshake;
    int frames = 0;  // path handshake frames that went by
    int64_t body_left = 0;
    int64_t packets = 0;
    int64_t answers = 0;
    int64_t cut_budget = -1;  // bytes of the current packet that may still go before a cut

    struct Step {
        size_t take = 0;
        bool cut = false;
    };

    // Size of this direction's next path handshake frame: 0 when the
    // handshake is over, -1 when it cannot be known. The host sends 41012;
    // the viewer 41011, then 41013 (host version 1 or more) and 41014 (host
    // version 2 or more on channel 1, or 4 or more on channel 9).
    int64_t NextHandshakeFrame(Direction dir, const RelayState& rs) const
    {
        if (dir == Direction::HostToViewer)
            return frames == 0 ? 12 : 0;
        if (frames == 0)
            return 16;
        int hv = rs.host_version.load();
        if (hv < 0)
            return -1;
        bool times = hv >= 1;
        bool recording = hv >= 2 && (rs.channel == 1 || (rs.channel == 9 && hv >= 4));
        int index = frames - 1;
        if (times && index == 0)
            return 36;
        if (recording && index == (times ? 1 : 0))
            return 12;  // its length field reads 8 over a 4-byte body
        return 0;
    }

    // Takes at most limit bytes from the front of in; holds back a frame or
    // head that is not all there. A cut ends the following.
    Step Advance(const std::string& in, size_t limit, Direction dir, const TunnelFault& f,
                 RelayState& rs)
    {
        size_t pos = 0;
        auto cut_at = [&](size_t at) {
            state = State::Opaque;
            return Step{at, true};
        };
        while (pos < limit) {
            size_t avail = limit - pos;
            switch (state) {
            case State::Opaque:
                pos = limit;
                break;
            case State::Handshake: {
                int64_t need = NextHandshakeFrame(dir, rs);
                if (need <= 0) {
                    state = need == 0 && rs.tunnel_mode.load() > 0 ? State::Heads : State::Opaque;
                    break;
                }
                if (static_cast<int64_t>(avail) < need)
                    return Step{pos, false};
                int32_t third = GetI32(in.data() + pos + 8);
                if (dir == Direction::HostToViewer)
                    rs.host_version.store(third);
                else if (frames == 0)
                    rs.tunnel_mode.store(third);
                ++frames;
                pos += static_cast<size_t>(need);
                break;
            }
            case State::Heads: {
                if (avail < kHead4Size)
                    return Step{pos, false};
                Head4 h = ParseHead4(in.data() + pos);
                if (h.type == 0) {
                    ++packets;
                    if (h.len < 0) {
                        state = State::Opaque;
                        break;
                    }
                    if (f.kind == TunnelFault::Kind::CutInPacket && f.direction == dir && packets == f.count) {
                        int64_t whole = static_cast<int64_t>(kHead4Size) + h.len;
                        int64_t budget = f.offset < 0 || f.offset > whole ? whole : f.offset;
                        if (budget <= static_cast<int64_t>(kHead4Size))
                            return cut_at(pos + static_cast<size_t>(budget));
                        cut_budget = budget - static_cast<int64_t>(kHead4Size);
                    }
                    pos += kHead4Size;
                    body_left = h.len;
                    if (body_left > 0)
                        state = State::Body;
                    break;
                }
                if (h.type == 2) {
                    ++answers;
                    if (f.kind == TunnelFault::Kind::CutAfterCheckpoint && f.direction != dir && answers == f.count)
                        return cut_at(pos + kHead4Size);
                }
                if (h.type < 0 || h.type > 7) {  // 20 and 21 belong to a resume, which is not followed
                    state = State::Opaque;
                    break;
                }
                pos += kHead4Size;
                break;
            }
            case State::Body: {
                int64_t take = body_left < static_cast<int64_t>(avail) ? body_left : static_cast<int64_t>(avail);
                if (cut_budget >= 0 && cut_budget < take)
                    take = cut_budget;
                pos += static_cast<size_t>(take);
                body_left -= take;
                if (cut_budget >= 0) {
                    cut_budget -= take;
                    if (cut_budget == 0) {
                        cut_budget = -1;
                        return cut_at(pos);
                    }
                }
                if (body_left == 0)
                    state = State::Heads;
                break;
            }
            }
        }
        return Step{pos, false};
    }
};

struct GatewayServer::Leg {
    int fd = -1;
    int wake_fd = -1;
    LegKind kind = LegKind::Plain;
    SSL* ssl = nullptr;
    std::mutex fd_mutex;  // the thread closes fd under it; Stop shuts it down under it
    std::atomic<bool> done{false};
    std::thread thread;

    // Owned by the leg's thread.
    bool raw = false;             // TLS dropped (end-to-end TLS): bytes as they come
    bool lookalike_data = false;  // look-alike handshake done: records decoded
    std::string raw_in;
    LookalikeDecoder decoder;
    std::string in;
    struct Segment {
        std::string bytes;
        size_t plain = 0;  // bytes of it counted in backlog
        After after = After::None;
    };
    std::deque<Segment> out;
    size_t out_offset = 0;
    short write_wait = POLLOUT;  // what a blocked write waits for (TLS may need to read)
    After end = After::None;  // Close or Reset once the leg should end
    Phase phase = Phase::Frames;
    Follower follower;
    int64_t forwarded = 0;
    uint64_t fault_seen = 0;
    int64_t fault_base = 0;

    // Set at login (before others see the leg), then only read.
    std::string session;
    bool viewer = false;
    bool relogin = false;
    int channel = 0;
    // Set before the relay starts, then only read.
    std::weak_ptr<Leg> partner;
    std::shared_ptr<RelayState> relay;

    // Posted by other threads.
    std::mutex post_mutex;
    std::deque<Segment> posts;
    std::atomic<size_t> backlog{0};
    std::atomic<bool> partner_waiting{false};  // the partner stopped reading until backlog falls
    std::atomic<int> command{kNoCommand};

    ~Leg()
    {
        if (fd >= 0)
            close(fd);
        if (wake_fd >= 0)
            close(wake_fd);
        SSL_free(ssl);
    }

    void Wake() { WakeFd(wake_fd); }

    void Post(std::string bytes, After after = After::None)
    {
        size_t n = bytes.size();
        {
            std::lock_guard<std::mutex> lock(post_mutex);
            posts.push_back(Segment{std::move(bytes), n, after});
        }
        backlog.fetch_add(n);
        Wake();
    }

    void Order(Command c)
    {
        command.store(c);
        Wake();
    }

    void ShutdownFd()
    {
        std::lock_guard<std::mutex> lock(fd_mutex);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }

    // Queues application bytes (framed as records on a look-alike leg).
    void Queue(std::string plain, After after = After::None, size_t counted = 0)
    {
        if (kind == LegKind::Lookalike && lookalike_data && !raw)
            plain = EncodeLookalikeData(plain.data(), plain.size());
        out.push_back(Segment{std::move(plain), counted, after});
    }

    void QueueRaw(std::string bytes) { out.push_back(Segment{std::move(bytes), 0, After::None}); }

    // Application bytes as they would go on the wire: framed as a
    // look-alike record, or sealed as one TLS record, so that a knob can cut
    // them or send them a byte at a time.
    std::string Wire(const std::string& plain)
    {
        if (kind == LegKind::Lookalike && lookalike_data && !raw)
            return EncodeLookalikeData(plain.data(), plain.size());
        return Tls() ? curalis::testing::sealTlsRecord(ssl, plain) : plain;
    }

    // Sends wire bytes past the TLS layer; false when the client went away,
    // the deadline passed or the server stops.
    bool SendRaw(const std::string& bytes, Clock::time_point deadline, const std::atomic<bool>& stopping)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            if (stopping.load() || Clock::now() >= deadline)
                return false;
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                Wait(POLLOUT, deadline);
                continue;
            }
            return false;
        }
        return true;
    }

    // Holds the leg open without a word until the client goes or the
    // server stops.
    void HoldSilent(const std::atomic<bool>& stopping)
    {
        char buf[4096];
        while (!stopping.load()) {
            Wait(POLLIN, Clock::now() + 200ms);
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return;
        }
    }

    void TakePosts()
    {
        std::deque<Segment> taken;
        {
            std::lock_guard<std::mutex> lock(post_mutex);
            taken.swap(posts);
        }
        for (auto& s : taken)
            Queue(std::move(s.bytes), s.after, s.plain);
    }

    bool Tls() const { return kind == LegKind::Tls && !raw && ssl != nullptr; }

    // Reads what the socket has (at most kReadChunk) into in, or raw_in
    // during a look-alike handshake.
    Io Fill()
    {
        char buf[16384];
        size_t got = 0;
        while (got < kReadChunk) {
            if (Tls()) {
                int n = SSL_read(ssl, buf, sizeof(buf));
                if (n > 0) {
                    in.append(buf, static_cast<size_t>(n));
                    got += static_cast<size_t>(n);
                    continue;
                }
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    return Io::Ok;
                return e == SSL_ERROR_ZERO_RETURN ? Io::Eof : Io::Error;
            }
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
                if (kind == LegKind::Lookalike && !raw) {
                    raw_in.append(buf, static_cast<size_t>(n));
                    if (lookalike_data && !decoder.Decode(raw_in, in))
                        return Io::Error;
                } else {
                    in.append(buf, static_cast<size_t>(n));
                }
                continue;
            }
            if (n == 0)
                return Io::Eof;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Io::Ok : Io::Error;
        }
        return Io::Ok;
    }

    // Writes queued segments until the socket would block; carries out the
    // action of each segment that went out whole. Stops at Close/Reset.
    Io Flush()
    {
        write_wait = POLLOUT;
        while (!out.empty() && end == After::None && phase != Phase::BlackHole) {
            Segment& s = out.front();
            while (out_offset < s.bytes.size()) {
                const char* p = s.bytes.data() + out_offset;
                size_t left = s.bytes.size() - out_offset;
                if (Tls()) {
                    int n = SSL_write(ssl, p, static_cast<int>(left));
                    if (n > 0) {
                        out_offset += static_cast<size_t>(n);
                        continue;
                    }
                    int e = SSL_get_error(ssl, n);
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                        write_wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                        return Io::Ok;
                    }
                    return Io::Error;
                }
                ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
                if (n > 0) {
                    out_offset += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return Io::Ok;
                return Io::Error;
            }
            After after = s.after;
            size_t counted = s.plain;
            out.pop_front();
            out_offset = 0;
            if (counted > 0 && backlog.fetch_sub(counted) - counted < kBacklogLimit &&
                partner_waiting.exchange(false)) {
                if (auto p = partner.lock())
                    p->Wake();
            }
            switch (after) {
            case After::None:
                break;
            case After::Relay:
                phase = Phase::Relay;
                break;
            case After::RawThenRelay:
                DropTls();
                phase = Phase::Relay;
                break;
            case After::Idle:
                phase = Phase::Idle;
                break;
            case After::BlackHole:
                phase = Phase::BlackHole;
                break;
            case After::Close:
            case After::Reset:
                end = after;
                break;
            }
        }
        return Io::Ok;
    }

    // Leaves TLS without a closing alert: the client starts a new handshake
    // on the same connection with its peer.
    void DropTls()
    {
        SSL_free(ssl);
        ssl = nullptr;
        raw = true;
    }

    // Waits until the socket is ready for events, the leg is woken or the
    // deadline (at most 200 ms away) comes.
    void Wait(short events, Clock::time_point deadline)
    {
        // No events: only the wake-up counts (a reset socket would report
        // itself at once, over and over).
        pollfd fds[2] = {{events != 0 ? fd : -1, events, 0}, {wake_fd, POLLIN, 0}};
        poll(fds, 2, MillisLeft(deadline));
        if (fds[1].revents & POLLIN)
            DrainFd(wake_fd);
    }

    // Blocking helpers for the steps before the frame loop: each returns
    // false when the client ends, the deadline passes or the server stops.
    bool ReadIn(size_t n, Clock::time_point deadline, const std::atomic<bool>& stopping)
    {
        while (in.size() < n) {
            if (stopping.load() || Clock::now() >= deadline || Fill() != Io::Ok)
                return false;
            if (in.size() < n)
                Wait(POLLIN, deadline);
        }
        return true;
    }

    bool ReadRaw(size_t n, Clock::time_point deadline, const std::atomic<bool>& stopping)
    {
        while (raw_in.size() < n) {
            if (stopping.load() || Clock::now() >= deadline || Fill() != Io::Ok)
                return false;
            if (raw_in.size() < n)
                Wait(POLLIN, deadline);
        }
        return true;
    }

    bool FlushAll(Clock::time_point deadline, const std::atomic<bool>& stopping)
    {
        while (!out.empty() && end == After::None) {
            if (stopping.load() || Clock::now() >= deadline || Flush() != Io::Ok)
                return false;
            if (!out.empty())
                Wait(write_wait, deadline);
        }
        return true;
    }

    // The server handshake. With `send_piece` what the server writes goes
    // out through it a record at a time (paced by the caller, whose pauses
    // do not count against the client's time); afterwards the session
    // writes to the socket again.
    bool AcceptTls(SSL_CTX* ctx, const std::atomic<bool>& stopping,
                   const std::function<bool(const std::string&)>& send_piece = nullptr)
    {
        auto deadline = Clock::now() + kHandshakeTime;
        ssl = SSL_new(ctx);
        if (ssl == nullptr)
            return false;
        BIO* held = nullptr;
        if (send_piece) {
            BIO* reader = BIO_new_socket(fd, BIO_NOCLOSE);
            held = BIO_new(BIO_s_mem());
            if (reader == nullptr || held == nullptr) {
                BIO_free(reader);
                BIO_free(held);
                return false;
            }
            SSL_set_bio(ssl, reader, held);
        } else if (SSL_set_fd(ssl, fd) != 1) {
            return false;
        }
        while (!stopping.load() && Clock::now() < deadline) {
            int r = SSL_accept(ssl);
            if (held != nullptr) {
                char* data = nullptr;
                const long n = BIO_get_mem_data(held, &data);
                const std::string written(data, n > 0 ? static_cast<size_t>(n) : 0);
                (void)BIO_reset(held);
                for (const std::string& record : SplitRecords(written)) {
                    const auto started = Clock::now();
                    if (!send_piece(record))
                        return false;
                    deadline += Clock::now() - started;
                }
            }
            if (r == 1) {
                if (held != nullptr) {
                    BIO* writer = BIO_new_socket(fd, BIO_NOCLOSE);
                    if (writer == nullptr)
                        return false;
                    SSL_set0_wbio(ssl, writer);
                }
                return true;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ)
                Wait(POLLIN, deadline);
            else if (e == SSL_ERROR_WANT_WRITE)
                Wait(POLLOUT, deadline);
            else
                return false;
        }
        return false;
    }

    // One record of the client's look-alike flights; the accepting side
    // takes version major 3 or minor 1, bodies up to 2048 bytes.
    bool LookalikeRecord(uint8_t type, Clock::time_point deadline, const std::atomic<bool>& stopping)
    {
        if (!ReadRaw(kRecordHeaderSize, deadline, stopping))
            return false;
        const auto* h = reinterpret_cast<const uint8_t*>(raw_in.data());
        size_t len = (static_cast<size_t>(h[3]) << 8) | h[4];
        if (h[0] != type || !(h[1] == 3 || h[2] == 1) || len > kMaxHandshakeBody)
            return false;
        if (!ReadRaw(kRecordHeaderSize + len, deadline, stopping))
            return false;
        raw_in.erase(0, kRecordHeaderSize + len);
        return true;
    }

    // Ends the connection: a reset waits (bounded) until the client has taken
    // the bytes sent so far, then closes with SO_LINGER 0.
    void Finish(bool reset, const std::atomic<bool>& stopping)
    {
        if (reset) {
            auto deadline = Clock::now() + kDrainTime;
            int queued = 0;
            while (!stopping.load() && Clock::now() < deadline && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
                std::this_thread::sleep_for(5ms);
        }
        std::lock_guard<std::mutex> lock(fd_mutex);
        if (reset) {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        close(fd);
        fd = -1;
        SSL_free(ssl);
        ssl = nullptr;
    }
};

struct GatewayServer::Pair {
    std::shared_ptr<Leg> viewer;
    std::shared_ptr<Leg> host;
    std::string host_info;          // body of the current host's 41008
    bool viewer_seen = false;       // a viewer logged in for this session once
    int32_t viewer_module = 0;
    bool relaying = false;
};

GatewayServer::GatewayServer(Options options) : options_(options) {}

GatewayServer::~GatewayServer() { Stop(); }

int GatewayServer::Start(int port)
{
    // OpenSSL writes with plain write(): a client that went away must give an
    // error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ctx_ = MakeServerContext();
    if (tls_ctx_ == nullptr)
        return -1;
    listen_fd_ = curalis::testing::listenOnLoopback(port, 64, &port_);
    if (listen_fd_ < 0) {
        SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
        tls_ctx_ = nullptr;
        return -1;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return port_;
}

void GatewayServer::Stop()
{
    if (stopping_.exchange(true))
        return;
    cv_.notify_all();
    if (wake_fd_ >= 0)
        WakeFd(wake_fd_);
    if (accept_thread_.joinable())
        accept_thread_.join();
    std::vector<std::shared_ptr<Leg>> legs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        legs.swap(legs_);
        pairs_.clear();
    }
    for (auto& leg : legs) {
        leg->ShutdownFd();
        leg->Wake();
    }
    for (auto& leg : legs)
        if (leg->thread.joinable())
            leg->thread.join();
    legs.clear();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
    tls_ctx_ = nullptr;
}

void GatewayServer::SetOptions(const Options& options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
    ++fault_generation_;
}

void GatewayServer::ArmFault(const TunnelFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_.fault = fault;
    ++fault_generation_;
}

int GatewayServer::CutAll()
{
    return OrderRelays(kResetNow, "cut on request");
}

int GatewayServer::BlackHoleAll()
{
    return OrderRelays(kBlackHoleNow, "black hole on request");
}

int GatewayServer::OrderRelays(int command, const char* detail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& [key, pair] : pairs_) {
        if (!pair->relaying)
            continue;
        pair->viewer->Order(static_cast<Command>(command));
        pair->host->Order(static_cast<Command>(command));
        ++n;
        Record({Event::Kind::Fault, key, 0, detail});
    }
    return n;
}

std::vector<LoginRecord> GatewayServer::Logins()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

std::vector<Event> GatewayServer::Events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t GatewayServer::CountEvents(Event::Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_)
        n += e.kind == kind ? 1 : 0;
    return n;
}

size_t GatewayServer::OpenLegs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& leg : legs_)
        n += leg->done.load() ? 0 : 1;
    return n;
}

bool GatewayServer::SendPieces(Leg& leg, const std::vector<std::string>& pieces, int piece_ms)
{
    for (const std::string& piece : pieces)
        if (!Pause(piece_ms) || !leg.SendRaw(piece, Clock::now() + kHandshakeTime, stopping_))
            return false;
    return true;
}

std::function<bool(const std::string&)> GatewayServer::PieceSender(Leg& leg, int piece_ms)
{
    if (piece_ms <= 0)
        return nullptr;
    return [this, &leg, piece_ms](const std::string& record) { return SendPieces(leg, {record}, piece_ms); };
}

std::vector<std::string> GatewayServer::ResultPieces(Leg& leg, const std::string& result)
{
    if (leg.Tls() && result.size() > 4)
        return {leg.Wire(result.substr(0, 4)), leg.Wire(result.substr(4))};
    return {leg.Wire(result)};
}

bool GatewayServer::WaitForEvents(Event::Kind kind, size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& e : events_)
            n += e.kind == kind ? 1 : 0;
        return n >= count;
    });
}

void GatewayServer::SetLog(std::function<void(const std::string&)> log)
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = std::move(log);
}

// Appends an event; the caller holds mutex_.
void GatewayServer::Record(Event event)
{
    if (log_) {
        static const char* names[] = {"login",       "host info", "path",    "relay start", "relay end",
                                      "echo answer", "fault",     "renewal", "bad input"};
        log_(std::string(names[static_cast<int>(event.kind)]) + " " + event.session + " " +
             std::to_string(event.value) + (event.detail.empty() ? "" : " " + event.detail));
    }
    events_.push_back(std::move(event));
    cv_.notify_all();
}

bool GatewayServer::Take(int Options::*count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int& c = options_.*count;
    if (c < 0)
        return true;
    if (c == 0)
        return false;
    --c;
    return true;
}

bool GatewayServer::Pause(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0)
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
    return !stopping_.load();
}

bool GatewayServer::ClaimFault(uint64_t generation, const std::string& session, const std::string& detail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != fault_generation_ || options_.fault.kind == TunnelFault::Kind::None)
        return false;
    options_.fault.kind = TunnelFault::Kind::None;
    Record({Event::Kind::Fault, session, 0, detail});
    return true;
}

void GatewayServer::ReapFinished()
{
    std::vector<std::shared_ptr<Leg>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = legs_.begin(); it != legs_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(*it);
                it = legs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& leg : finished)
        leg->thread.join();
}

void GatewayServer::AcceptLoop()
{
    while (!stopping_.load()) {
        ReapFinished();
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, 500) <= 0)
            continue;
        // A leg that ended wakes the loop to be reaped; the count is taken,
        // or the next poll returns at once and the loop spins.
        if (fds[1].revents & POLLIN)
            DrainFd(wake_fd_);
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto leg = std::make_shared<Leg>();
        leg->fd = fd;
        leg->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::lock_guard<std::mutex> lock(mutex_);
        legs_.push_back(leg);
        leg->thread = std::thread([this, leg] { RunLeg(leg); });
    }
}

void GatewayServer::RunLeg(const std::shared_ptr<Leg>& leg)
{
    bool reset = false;
    if (OpenTransport(leg) && Login(leg)) {
        FrameLoop(leg);
        // A reset ordered meanwhile wins over a close that came with the
        // partner's end.
        reset = leg->end == After::Reset || leg->command.load() == kResetNow;
    } else {
        // Whatever the login step queued (a refusal, half a result) goes out
        // first; a step may have ordered a reset instead.
        leg->FlushAll(Clock::now() + kHandshakeTime, stopping_);
        reset = leg->end == After::Reset;
    }
    OnLegEnd(leg);
    leg->Finish(reset, stopping_);
    leg->done.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_.load())
        WakeFd(wake_fd_);  // the accept loop reaps the thread
}

// Finds out which transport the client speaks and runs its server
// handshake. Plain legs start with a login frame; TLS legs with a handshake
// record, whose hello version (bytes 9-10) and length tell the canned
// look-alike hello (3.1, body 97) from a real one. False when the leg
// should end.
bool GatewayServer::OpenTransport(const std::shared_ptr<Leg>& leg)
{
    Leg& l = *leg;
    auto deadline = Clock::now() + kHandshakeTime;
    while (true) {
        if (stopping_.load() || Clock::now() >= deadline)
            return false;
        unsigned char b[11];
        ssize_t n = recv(l.fd, b, sizeof(b), MSG_PEEK);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            l.Wait(POLLIN, deadline);
            continue;
        }
        if (n >= 8 && GetI32(reinterpret_cast<char*>(b) + 4) == kLogin) {
            l.kind = LegKind::Plain;
            return true;
        }
        if (b[0] != kContentHandshake)
            return Bad(l, "first bytes are neither a login nor a TLS handshake");
        if (n == sizeof(b)) {
            bool lookalike = b[1] == 3 && b[3] == 0 && b[4] == 97 && b[9] == 3 && b[10] == 1;
            l.kind = lookalike ? LegKind::Lookalike : LegKind::Tls;
            break;
        }
        std::this_thread::sleep_for(5ms);  // the rest of the hello is on its way
    }
    if (Take(&Options::reset_handshakes)) {
        std::lock_guard<std::mutex> lock(mutex_);
        Record({Event::Kind::Fault, "", 0, std::string(LegKindName(l.kind)) + " handshake reset"});
        l.end = After::Reset;
        return false;
    }
    int flight_delay_ms, piece_ms;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flight_delay_ms = options_.flight_delay_ms;
        piece_ms = options_.piece_ms;
    }
    if (l.kind == LegKind::Tls)
        return l.AcceptTls(static_cast<SSL_CTX*>(tls_ctx_), stopping_, PieceSender(l, piece_ms)) ||
               Bad(l, "real TLS handshake failed");

    // The look-alike server half: take the client hello, send the server
    // hello, take key exchange, change cipher spec and finished, send the
    // server answer. Records are checked by their headers only. A flight
    // (or a record) held back by a knob does not count against the
    // handshake's time.
    auto flight = [&](const std::string& bytes) {
        if (!Pause(flight_delay_ms))
            return false;
        deadline += std::chrono::milliseconds(flight_delay_ms);
        for (const std::string& piece : piece_ms > 0 ? SplitRecords(bytes) : std::vector<std::string>{bytes}) {
            if (!Pause(piece_ms))
                return false;
            deadline += std::chrono::milliseconds(piece_ms);
            l.QueueRaw(piece);
            if (!l.FlushAll(deadline, stopping_))
                return false;
        }
        return true;
    };
    bool ok = l.LookalikeRecord(kContentHandshake, deadline, stopping_);
    if (ok) {
        ok = flight(LookalikeServerHello()) && l.LookalikeRecord(kContentHandshake, deadline, stopping_) &&
             l.LookalikeRecord(kContentChangeCipher, deadline, stopping_) &&
             l.LookalikeRecord(kContentHandshake, deadline, stopping_);
    }
    if (ok)
        ok = flight(LookalikeServerAnswer());
    if (!ok)
        return Bad(l, "look-alike handshake failed");
    l.lookalike_data = true;
    return l.decoder.Decode(l.raw_in, l.in) || Bad(l, l.decoder.error());
}

bool GatewayServer::Bad(Leg& leg, const std::string& why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Record({Event::Kind::BadInput, leg.session, 0, why});
    return false;
}

// Reads one login message and keeps it in the login records; its index
// there, or nothing when the leg should end.
std::optional<size_t> GatewayServer::ReadLogin(Leg& l, Clock::time_point deadline, LoginBody& login)
{
    if (!l.ReadIn(8, deadline, stopping_))
        return std::nullopt;
    int32_t length = GetI32(l.in.data());
    int32_t type = GetI32(l.in.data() + 4);
    if (type != kLogin || length <= 0 || static_cast<size_t>(length) > kMaxLogin) {
        Bad(l, "expected a login frame, got type " + std::to_string(type) + " length " + std::to_string(length));
        return std::nullopt;
    }
    if (!l.ReadIn(8 + static_cast<size_t>(length), deadline, stopping_))
        return std::nullopt;
    std::string body = l.in.substr(8, static_cast<size_t>(length));
    l.in.erase(0, 8 + static_cast<size_t>(length));
    uint8_t mask;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mask = options_.scramble_mask;
    }
    Unscramble(body, mask);
    std::string why;
    auto parsed = ParseLogin(body, &why);
    if (!parsed) {
        Bad(l, why);
        return std::nullopt;
    }
    if (!parsed->is_viewer() && !parsed->is_host()) {
        Bad(l, "unknown product \"" + parsed->product + "\"");
        return std::nullopt;
    }
    login = *parsed;
    std::lock_guard<std::mutex> lock(mutex_);
    logins_.push_back(LoginRecord{l.kind, login, false});
    return logins_.size() - 1;
}

// Reads the login, answers it (with the knobs) and registers the leg with
// its session. False when the leg should end (whatever was queued goes out
// first).
bool GatewayServer::Login(const std::shared_ptr<Leg>& leg)
{
    Leg& l = *leg;
    auto deadline = Clock::now() + kLoginTime;
    LoginBody login;
    auto index = ReadLogin(l, deadline, login);
    if (!index)
        return false;
    std::string key = SessionKey(login);
    std::string who = login.is_viewer() ? "viewer" : "host";

    // The double's own pauses do not count against its client's time.
    auto pause = [&](int ms) {
        if (!Pause(ms))
            return false;
        deadline += std::chrono::milliseconds(ms);
        return true;
    };
    // Logins that get no answer: a reset, silence, or bytes without end.
    if (Take(&Options::reset_logins)) {
        std::lock_guard<std::mutex> lock(mutex_);
        Record({Event::Kind::Login, key, 0, who + " reset"});
        l.end = After::Reset;
        return false;
    }
    if (Take(&Options::silent_logins)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Record({Event::Kind::Login, key, 0, who + " left without an answer"});
        }
        l.HoldSilent(stopping_);
        return false;
    }
    if (Take(&Options::endless_answers)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Record({Event::Kind::Login, key, 0, who + " answered without end"});
        }
        // Zero bytes for as long as the client takes them; over real TLS
        // behind a head that announces the longest result.
        if (l.kind == LegKind::Tls) {
            std::string head;
            PutI32(head, 1024000);
            PutI32(head, kLoginResult);
            PutI32(head, 3);
            l.Queue(head);
        }
        const std::string zeros(4096, '\0');
        do
            l.Queue(zeros);
        while (l.FlushAll(Clock::now() + kHandshakeTime, stopping_));
        return false;
    }

    bool refused = false;
    if (login.is_relogin() && Take(&Options::refuse_relogins))
        refused = true;
    else if (Take(&Options::refuse_logins))
        refused = true;
    if (!refused && login.is_host()) {
        // A host joins a viewer that is there, or was (it may be logging in again).
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pairs_.find(key);
        refused = it == pairs_.end() || !it->second->viewer_seen;
    }
    Options knobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        knobs = options_;
    }
    if (refused) {
        if (!pause(knobs.delay_ms))
            return false;
        l.Queue(l.kind == LegKind::Tls ? TlsRefusal() : PlainRefusal());
        std::lock_guard<std::mutex> lock(mutex_);
        Record({Event::Kind::Login, key, 0, who + " refused"});
        return false;
    }

    TlsResultFields fields;
    fields.version = knobs.gateway_version;
    // With end-to-end TLS each value that would make a side keep the
    // gateway as its TLS end point loses its 100000 mark.
    fields.server_enc_dec = knobs.end_to_end_tls ? 0 : 1;
    while (l.kind == LegKind::Tls && Take(&Options::renew_tls)) {
        // Order a renewal: the client drops its TLS session, shakes hands
        // anew on the same connection and sends its login again.
        TlsResultFields renew = fields;
        renew.order = kOrderRenewTls;
        if (!pause(knobs.delay_ms))
            return false;
        if (knobs.piece_ms > 0) {
            const auto started = Clock::now();
            if (!SendPieces(l, ResultPieces(l, TlsResult(renew)), knobs.piece_ms))
                return false;
            deadline += Clock::now() - started;
        } else {
            l.Queue(TlsResult(renew));
            if (!l.FlushAll(deadline, stopping_))
                return false;
        }
        SSL_free(l.ssl);
        l.ssl = nullptr;
        const auto started = Clock::now();
        if (!l.AcceptTls(static_cast<SSL_CTX*>(tls_ctx_), stopping_, PieceSender(l, knobs.piece_ms)))
            return Bad(l, "real TLS handshake of a renewal failed");
        if (knobs.piece_ms > 0)
            deadline += Clock::now() - started;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Record({Event::Kind::Renewal, key, 0, ""});
        }
        LoginBody again;
        index = ReadLogin(l, deadline, again);
        if (!index)
            return false;
    }

    std::string result = PlainResult(knobs.gateway_version);
    if (l.kind == LegKind::Tls) {
        if (login.is_host()) {
            std::lock_guard<std::mutex> lock(mutex_);
            int32_t module = pairs_.count(key) != 0 ? pairs_[key]->viewer_module : 0;
            fields.viewer_module = knobs.end_to_end_tls ? module % kPortMark : module;
        }
        if (knobs.order != 0)
            fields.order = knobs.order;
        result = TlsResult(fields);
    }
    if (!knobs.answer.empty())
        result = knobs.answer;
    if (!pause(knobs.delay_ms))
        return false;
    if (Take(&Options::close_mid_frame)) {
        l.Queue(result.substr(0, result.size() / 2));
        std::lock_guard<std::mutex> lock(mutex_);
        Record({Event::Kind::Login, key, 1, who + " result cut in half"});
        return false;
    }
    if (Take(&Options::stall_mid_result)) {
        const std::string wire = l.Wire(result);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Record({Event::Kind::Login, key, 1, who + " result stalled halfway"});
        }
        if (l.SendRaw(wire.substr(0, wire.size() / 2), deadline, stopping_))
            l.HoldSilent(stopping_);
        return false;
    }
    const bool drip = knobs.drip_ms > 0;
    const bool paced = drip || knobs.piece_ms > 0;
    if (!paced)
        l.Queue(result);
    const bool unexpected = Take(&Options::unexpected_frames);
    if (unexpected && !paced)
        l.Queue(EncodeIntFrame(kUnexpected, 0));

    // Registered before the answer goes out: a client that has its answer
    // finds its session in place (a host logging in right after its viewer).
    l.session = key;
    l.viewer = login.is_viewer();
    l.relogin = login.is_relogin();
    l.channel = login.channel_type;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.load())
            return false;
        logins_[*index].accepted = true;
        Register(leg, login);
    }
    if (drip) {
        // The whole result is owed at once; it comes a byte at a time.
        for (char byte : l.Wire(result)) {
            if (!Pause(knobs.drip_ms) || !l.SendRaw(std::string(1, byte), Clock::now() + kHandshakeTime, stopping_))
                return false;
        }
    } else if (paced && !SendPieces(l, ResultPieces(l, result), knobs.piece_ms)) {
        return false;
    }
    if (paced && unexpected)
        l.Queue(EncodeIntFrame(kUnexpected, 0));
    return l.FlushAll(deadline, stopping_);
}

// Puts a logged-in leg in its session's slot; the caller holds mutex_. A
// new leg replaces the one it stands for, and a relay in progress ends: its
// legs are stale, the clients are logging in again.
void GatewayServer::Register(const std::shared_ptr<Leg>& leg, const LoginBody& login)
{
    auto& pair = pairs_[leg->session];
    if (!pair)
        pair = std::make_shared<Pair>();
    if (pair->relaying)
        EndRelayLocked(*pair);
    if (leg->viewer) {
        if (pair->viewer)
            pair->viewer->Order(kCloseNow);
        pair->viewer = leg;
        pair->viewer_seen = true;
        pair->viewer_module = login.module_version;
    } else {
        if (pair->host)
            pair->host->Order(kCloseNow);
        pair->host = leg;
        pair->host_info.clear();
    }
    Record({Event::Kind::Login, leg->session, 1,
            std::string(leg->viewer ? "viewer" : "host") + (leg->relogin ? " re-login" : "") + " over " +
                LegKindName(leg->kind)});
    if (leg->viewer && pair->host && !pair->host_info.empty())
        DeliverHostInfoLocked(*pair);
}

// Hands the host's addresses to the viewer of the pair; the caller holds
// mutex_.
void GatewayServer::DeliverHostInfoLocked(Pair& pair)
{
    std::string body = pair.host_info;
    if (options_.end_to_end_tls && pair.viewer->kind == LegKind::Tls && pair.host->kind == LegKind::Tls)
        StripPortMarks(body, options_.scramble_mask);
    pair.viewer->Post(EncodeFrame(kHostAddresses, body));
    Record({Event::Kind::HostInfo, pair.viewer->session, 0, ""});
}

// Ends a pair's relay from outside its legs: both close at once.
void GatewayServer::EndRelayLocked(Pair& pair)
{
    if (pair.viewer)
        pair.viewer->Order(kCloseNow);
    if (pair.host)
        pair.host->Order(kCloseNow);
    pair.viewer.reset();
    pair.host.reset();
    pair.host_info.clear();
    pair.relaying = false;
}

void GatewayServer::FrameLoop(const std::shared_ptr<Leg>& leg)
{
    Leg& l = *leg;
    while (!stopping_.load()) {
        switch (l.command.exchange(kNoCommand)) {
        case kCloseNow:
            l.end = After::Close;
            return;
        case kResetNow:
            l.end = After::Reset;
            return;
        case kBlackHoleNow:
            l.phase = Phase::BlackHole;
            break;
        default:
            break;
        }
        l.TakePosts();
        if (l.phase != Phase::BlackHole && l.Flush() != Io::Ok)
            return;
        if (l.end != After::None)
            return;

        // A relaying leg reads only while its partner can take more.
        bool can_read = l.phase != Phase::BlackHole;
        if (l.phase == Phase::Relay) {
            std::shared_ptr<Leg> partner = l.partner.lock();
            if (partner && partner->backlog.load() >= kBacklogLimit) {
                partner->partner_waiting.store(true);
                can_read = partner->backlog.load() < kBacklogLimit;
            }
        }
        if (can_read) {
            Io got = l.Fill();
            bool keep = true;
            if (l.phase == Phase::Frames)
                keep = HandleFrames(leg);
            if (keep && l.phase == Phase::Relay)
                keep = Relay(leg, got != Io::Ok);
            if (l.phase == Phase::Idle)
                l.in.clear();
            if (!keep || got != Io::Ok || l.end != After::None)
                return;
        }
        short events = can_read ? POLLIN : 0;
        if (!l.out.empty() && l.phase != Phase::BlackHole)
            events |= l.write_wait;
        // Plaintext left inside the TLS engine does not wake poll.
        bool pending = can_read && l.Tls() && SSL_pending(l.ssl) > 0;
        l.Wait(events, Clock::now() + (pending ? 0ms : 500ms));
    }
}

// Answers or passes on the gateway frames a client sends before its tunnel
// (and a viewer's keep-alive echoes on a direct path). False ends the leg.
bool GatewayServer::HandleFrames(const std::shared_ptr<Leg>& leg)
{
    Leg& l = *leg;
    while (l.in.size() >= 8 && l.phase == Phase::Frames) {
        int32_t length = GetI32(l.in.data());
        int32_t type = GetI32(l.in.data() + 4);
        if (length < 0 || length > kMaxFrameBody) {
            std::lock_guard<std::mutex> lock(mutex_);
            Record({Event::Kind::BadInput, l.session, type, "frame length " + std::to_string(length)});
            return false;
        }
        if (l.in.size() < 8 + static_cast<size_t>(length))
            break;
        std::string frame = l.in.substr(0, 8 + static_cast<size_t>(length));
        std::string body = frame.substr(8);
        l.in.erase(0, frame.size());
        int32_t value = body.size() >= 4 ? GetI32(body.data()) : 0;
        switch (type) {
        case kEcho: {
            int delay;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                delay = options_.delay_ms;
            }
            if (!Pause(delay))
                return false;
            l.Queue(EncodeIntFrame(kEchoAnswer, value));
            std::lock_guard<std::mutex> lock(mutex_);
            Record({Event::Kind::Echo, l.session, value, ""});
            break;
        }
        case kHostAddresses:
            if (!l.viewer)
                OnHostAddresses(leg, body);
            break;
        case kPath:
            if (l.viewer && body.size() >= 4 && !OnPath(leg, frame, value))
                return false;
            break;
        default:
            break;  // 41002 and 41011 are offered by the client library, never needed here
        }
    }
    return true;
}

void GatewayServer::OnHostAddresses(const std::shared_ptr<Leg>& leg, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pairs_.find(leg->session);
    if (it == pairs_.end() || it->second->host != leg)
        return;
    Pair& pair = *it->second;
    pair.host_info = body;
    if (pair.viewer && !pair.relaying)
        DeliverHostInfoLocked(pair);
}

// A viewer named its path: it goes to the host; the gateway path starts the
// relay. False when there is no host to tell.
bool GatewayServer::OnPath(const std::shared_ptr<Leg>& leg, const std::string& frame, int32_t path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pairs_.find(leg->session);
    if (it == pairs_.end() || it->second->viewer != leg || !it->second->host || it->second->host_info.empty()) {
        Record({Event::Kind::BadInput, leg->session, path, "path without a waiting host"});
        return false;
    }
    Pair& pair = *it->second;
    std::shared_ptr<Leg> host = pair.host;
    Record({Event::Kind::Path, leg->session, path, ""});
    if (path != kPathGateway) {
        host->Post(frame, After::Idle);
        return true;
    }
    bool e2e = options_.end_to_end_tls && leg->kind == LegKind::Tls && host->kind == LegKind::Tls;
    auto relay = std::make_shared<RelayState>();
    relay->channel = leg->channel;
    relay->follow = !e2e && !leg->relogin && !host->relogin;
    leg->relay = host->relay = relay;
    leg->partner = host;
    host->partner = leg;
    pair.relaying = true;
    host->Post(frame, e2e ? After::RawThenRelay : After::Relay);
    leg->phase = Phase::Relay;
    if (e2e)
        leg->DropTls();
    Record({Event::Kind::RelayStart, leg->session, path, e2e ? "end-to-end TLS" : ""});
    return true;
}

// Passes the leg's bytes to its partner, with the armed tunnel fault. With
// flush (the client has gone) everything left goes, whatever the partner's
// backlog. False when the leg should end.
bool GatewayServer::Relay(const std::shared_ptr<Leg>& leg, bool flush)
{
    Leg& l = *leg;
    if (l.in.empty())
        return true;
    std::shared_ptr<Leg> partner = l.partner.lock();
    if (!partner) {
        // The partner's leg has ended: before it went it posted what it
        // relayed to this leg and then this leg's close, which this leg
        // carries out once those bytes are out (ending here lost them when
        // they came while this leg was reading). What this client sends
        // meanwhile has nowhere to go.
        l.in.clear();
        return true;
    }
    if (!flush && partner->backlog.load() >= kBacklogLimit) {
        partner->partner_waiting.store(true);
        if (partner->backlog.load() >= kBacklogLimit)
            return true;
    }
    TunnelFault f;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f = options_.fault;
        generation = fault_generation_;
    }
    Direction dir = l.viewer ? Direction::ViewerToHost : Direction::HostToViewer;
    if (generation != l.fault_seen) {
        l.fault_seen = generation;
        l.fault_base = l.forwarded;
    }

    size_t take = l.in.size();
    bool fire = false;
    bool following = l.relay->follow && l.follower.state != Follower::State::Opaque;
    if (following) {
        Follower::Step step = l.follower.Advance(l.in, l.in.size(), dir, f, *l.relay);
        fire = step.cut;
        if (fire || !flush)
            take = step.take;
    }
    if ((f.kind == TunnelFault::Kind::ResetAfterBytes || f.kind == TunnelFault::Kind::BlackHoleAfterBytes) &&
        f.direction == dir) {
        int64_t left = l.fault_base + f.count - l.forwarded;
        if (left < 0)
            left = 0;
        if (left <= static_cast<int64_t>(take)) {
            take = static_cast<size_t>(left);
            fire = true;
        }
    }
    if (fire) {
        static const char* names[] = {"", "reset after bytes", "black hole after bytes", "cut in packet",
                                      "cut after checkpoint"};
        fire = ClaimFault(generation, l.session, std::string(names[static_cast<int>(f.kind)]) + " at " +
                                          std::to_string(l.forwarded + static_cast<int64_t>(take)) +
                                          " bytes from the " + (l.viewer ? "viewer" : "host"));
        if (!fire && following)
            l.follower.state = Follower::State::Opaque;  // it may have looked past what goes now
    }
    std::string chunk = l.in.substr(0, take);
    l.in.erase(0, take);
    l.forwarded += static_cast<int64_t>(take);
    if (!fire) {
        if (!chunk.empty())
            partner->Post(std::move(chunk));
        return true;
    }
    if (f.kind == TunnelFault::Kind::BlackHoleAfterBytes) {
        partner->Post(std::move(chunk), After::BlackHole);
        l.phase = Phase::BlackHole;
        l.in.clear();
        return true;
    }
    partner->Post(std::move(chunk), After::Reset);
    l.end = After::Reset;
    return true;
}

void GatewayServer::OnLegEnd(const std::shared_ptr<Leg>& leg)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (leg->session.empty())
        return;
    auto it = pairs_.find(leg->session);
    if (it == pairs_.end())
        return;
    Pair& pair = *it->second;
    bool member = pair.viewer == leg || pair.host == leg;
    if (!member)
        return;
    if (pair.relaying) {
        std::shared_ptr<Leg> other = pair.viewer == leg ? pair.host : pair.viewer;
        if (other)
            other->Post("", After::Close);  // after what was relayed to it
        pair.viewer.reset();
        pair.host.reset();
        pair.host_info.clear();
        pair.relaying = false;
        Record({Event::Kind::RelayEnd, leg->session, 0, leg->end == After::Reset ? "reset" : ""});
        return;
    }
    if (pair.viewer == leg)
        pair.viewer.reset();
    if (pair.host == leg) {
        pair.host.reset();
        pair.host_info.clear();
    }
}

}  // namespace curalis::testing::gateway
