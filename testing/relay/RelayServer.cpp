/*
 * A TLS relay for tests that groups members by phase_space_id and passes their frames between
 * them, with Faults that make it misbehave. Start builds the context and listener and runs
 * AcceptLoop, which gives each connection a Session and a thread running SessionLoop. Only a
 * session's own thread reads and writes its SSL: it cuts frames with TakeFrame and hands each to
 * Handle, which records it and then joins, leaves, answers or forwards. Other threads only queue
 * bytes with Session::Send and wake the session through its eventfd. The session table,
 * membership, faults_ and the received list share mutex_, and Stop ends every thread before
 * freeing the context.
 */
#include "RelayServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SelfSignedTls.h"
#include "TestHarness.h"

namespace curalis::testing::relay {

namespace {

constexpr uint8_t kDisconnectRequestUser = 1;
constexpr uint8_t kDisconnectTimeout = 4;
// The receive buffer of a slow link's session.
constexpr int kSlowLinkBuffer = 16384;

// The given certificate chain and key, or a throw-away P-256 key and
// self-signed certificate for this server instance.
SSL_CTX* MakeServerContext(const std::string& cert_file, const std::string& key_file)
{
    // A certificate from SetCertificate must be set before Start; the key is read as PEM. Partial
    // writes let SSL_write report a count that the write loop erases from the chunk. The moving
    // write buffer mode allows the retry after WANT_WRITE to come from a buffer at another
    // address.
    if (!cert_file.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return ctx;
    }
    SSL_CTX* ctx = makeSelfSignedServerContext("relay.test");
    // The generated context also refuses anything below TLS 1.2.
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

void Wake(int fd)
{
    uint64_t one = 1;
    // Adds one to the eventfd counter, which makes it readable for poll; the result of the write
    // is not needed.
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

void Drain(int fd)
{
    uint64_t value;
    // One read resets the counter to zero however many Wakes came, since the eventfd is not in
    // semaphore mode.
    ssize_t n = read(fd, &value, sizeof(value));
    (void)n;
}

}  // namespace

struct RelayServer::Session {
    int fd = -1;
    // Open as long as anyone holds the session: another session's thread may
    // still send to it (and wake it) after its own thread has ended.
    int wake_fd = -1;
    SSL* ssl = nullptr;

    ~Session()
    {
        if (wake_fd >= 0)
            close(wake_fd);
    }

    // Outgoing bytes, written only by the session's own thread. A chunk with
    // a pause makes the thread wait after writing it (the stall fault).
    struct Chunk {
        std::string bytes;
        int pause_ms = 0;
    };
    std::mutex out_mutex;
    std::deque<Chunk> out;
    bool close_after_flush = false;
    std::atomic<bool> held{false};  // hold_after_disconnect: the member left, the connection stays

    // Membership, guarded by the server's mutex.
    bool joined = false;
    // tag is set only by a successful Join, so until then it stays 0.
    uint32_t tag = 0;
    uint8_t version = 2;
    ConnectBody connect;

    void Send(const std::string& bytes, int stall_ms)
    {
        {
            std::lock_guard<std::mutex> lock(out_mutex);
            // A stall splits the bytes into two chunks: the first goes past the first seven bytes
            // and halfway into the rest, and the writer pauses after it. For example, 27 bytes
            // with a 300 ms stall give a 17-byte chunk, a 300 ms pause, then 10 bytes. Messages of
            // seven bytes or fewer go whole.
            if (stall_ms > 0 && bytes.size() > 7) {
                size_t split = 7 + (bytes.size() - 7) / 2;
                out.push_back(Chunk{bytes.substr(0, split), stall_ms});
                out.push_back(Chunk{bytes.substr(split), 0});
            } else {
                out.push_back(Chunk{bytes, 0});
            }
        }
        // The wake comes after the lock is released, and the session thread then finds the chunk
        // when it empties out.
        Wake(wake_fd);
    }

    void CloseAfterFlush()
    {
        {
            std::lock_guard<std::mutex> lock(out_mutex);
            close_after_flush = true;
        }
        Wake(wake_fd);
    }
};

RelayServer::RelayServer(Faults faults) : faults_(faults) {}

RelayServer::~RelayServer() { Stop(); }

int RelayServer::Start(int port, const std::string& address)
{
    // OpenSSL writes with plain write(): a member that went away must give an
    // error, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ssl_ctx_ = MakeServerContext(cert_file_, key_file_);
    if (ssl_ctx_ == nullptr)
        return -1;
    listen_fd_ = listenOnAddress(address, port, 64, &port_);
    if (listen_fd_ < 0)
        return -1;
    if (const int segment = faults().segment_bytes; segment > 0)
        setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
    // A slow link known before Start has its small receive buffer from the
    // first segment on: the window the relay offers then never exceeds it.
    if (faults().read_bytes_per_second > 0 || faults().read_turn_ms > 0) {
        int buffer = kSlowLinkBuffer;
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return port_;
}

void RelayServer::Stop()
{
    // exchange makes Stop run once, whether the test or the destructor calls it.
    if (stopping_.exchange(true))
        return;
    // Waking the accept thread's poll lets it see stopping_ at once instead of after up to 500 ms.
    if (wake_fd_ >= 0)
        Wake(wake_fd_);
    if (accept_thread_.joinable())
        accept_thread_.join();
    std::vector<std::thread> threads;
    {
        // Sessions still registered are running; each one closes its own
        // descriptors when its thread ends.
        std::lock_guard<std::mutex> lock(mutex_);
        // Threads are moved out under the lock and joined outside it, because each session's
        // EndSession takes mutex_ to leave the table.
        threads.swap(threads_);
        for (auto& s : sessions_) {
            // Shutdown makes a blocking handshake read or a non-blocking read end, and the wake
            // lets a held session's poll return. Each thread then closes its own descriptor.
            shutdown(s->fd, SHUT_RDWR);
            Wake(s->wake_fd);
        }
    }
    for (auto& t : threads)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    ssl_ctx_ = nullptr;
}

// A session's thread ends: it leaves the table, then frees what it holds.
void RelayServer::EndSession(const std::shared_ptr<Session>& session)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After this the session is no longer found by Others or FindMember, though a thread still
        // holding the shared_ptr may queue into it. wake_fd stays open until the last holder lets
        // go.
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    }
    if (session->ssl != nullptr)
        SSL_free(session->ssl);
    session->ssl = nullptr;
    close(session->fd);
}

void RelayServer::SetFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Most paths re-read faults() at each use, so a change reaches running sessions. The
    // exceptions are silent_after_tcp, which SessionLoop reads once at its start, and the listener
    // settings, which only Start applies.
    faults_ = faults;
}

void RelayServer::SetCertificate(const std::string& cert_file, const std::string& key_file)
{
    // These are not locked and are read only by Start, so they must be set before Start.
    cert_file_ = cert_file;
    key_file_ = key_file;
}

void RelayServer::SetRecordData(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // When this is off, Record keeps only the headers of data frames.
    record_data_ = on;
}

Faults RelayServer::faults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void RelayServer::AcceptLoop()
{
    while (!stopping_.load()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // A wake or time-out loops back to check stopping_; only a readable listener leads to
        // accept.
        if (poll(fds, 2, 500) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // accepted_ also counts connections that later fail the handshake or stay silent.
        accepted_.fetch_add(1);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A slow link buffers what a slow link would, not what loopback does.
        if (faults().read_bytes_per_second > 0 || faults().read_turn_ms > 0) {
            int buffer = kSlowLinkBuffer;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        }
        auto session = std::make_shared<Session>();
        session->fd = fd;
        session->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The session enters the table and its thread starts under the same lock, so Stop finds
        // both or neither.
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(session);
        threads_.emplace_back([this, session] { SessionLoop(session); });
    }
}

void RelayServer::SessionLoop(std::shared_ptr<Session> session)
{
    Faults f = faults();
    // Read once, so switching this later does not affect a session already running.
    if (f.silent_after_tcp) {
        // Hold the connection without a word until the peer or the server ends it.
        char sink[4096];
        while (!stopping_.load()) {
            pollfd p{session->fd, POLLIN, 0};
            // Only a recv of zero or an error ends the loop; received data is thrown away.
            if (poll(&p, 1, 200) > 0 && recv(session->fd, sink, sizeof(sink), 0) <= 0)
                break;
        }
        EndSession(session);
        return;
    }

    // Handshake on a blocking socket with a time limit, then non-blocking I/O.
    timeval limit{10, 0};
    // The limits apply to the blocking handshake, so a client that connects but never shakes hands
    // frees the thread after 10 s.
    setsockopt(session->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(session->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    session->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(session->ssl, session->fd);
    if (SSL_accept(session->ssl) != 1) {
        shutdown(session->fd, SHUT_RDWR);
        EndSession(session);
        return;
    }
    // From here on, SSL_read and SSL_write return WANT_READ or WANT_WRITE instead of blocking, and
    // the loop waits in poll.
    fcntl(session->fd, F_SETFL, fcntl(session->fd, F_GETFL) | O_NONBLOCK);

    std::string in;
    std::deque<Session::Chunk> pending;
    bool open = true;
    // The link's rate (read_bytes_per_second): a token bucket of one record,
    // refilled at the rate; reading stops while it is empty.
    using Clock = std::chrono::steady_clock;
    constexpr double kRecord = 16384;
    // The bucket starts full, so the first 16384 bytes are read without delay.
    double tokens = kRecord;
    Clock::time_point refilled = Clock::now();
    auto refill = [&](int rate) {
        const Clock::time_point now = Clock::now();
        // For example, at 4096 bytes/s with 0.5 s since the last refill, tokens go from 0 to 2048.
        // They never exceed one record.
        tokens = std::min(kRecord, tokens + rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
    };
    // A link in turns (read_turn_ms): nothing between turns.
    Clock::time_point next_turn = Clock::now();
    auto until_turn = [&] {
        // Returns the milliseconds left until the next turn, or 0 when it is due.
        return std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next_turn - Clock::now()).count());
    };
    // Reads what the member sent and handles every whole message. What it
    // sent counts even when the connection ends: a member that leaves with
    // DISCONNECT and then closes with data for it unread sends a reset,
    // which makes the next write fail, and the DISCONNECT before it must
    // still be taken (so reading comes first in each turn, and once more
    // after the last).
    auto take = [&](bool whole) {
        char buf[16384];
        // whole is used only by the final read after the loop, and it ignores both turns and the
        // rate, so nothing the member sent is left unread.
        const int turn_ms = whole ? 0 : faults().read_turn_ms;
        // A turn takes what the receive buffer holds when it begins, not
        // what the member sends into the room it makes meanwhile.
        int turn_bytes = 0;
        if (turn_ms > 0) {
            // When it is not yet this connection's turn, nothing is read.
            if (until_turn() > 0)
                return;
            next_turn = Clock::now() + std::chrono::milliseconds(turn_ms);
            // The turn's allowance is what the socket holds now, at least 1. Each SSL_read asks
            // for up to 16384 bytes, so a turn ends after the read that uses up the allowance, not
            // exactly at it.
            if (ioctl(session->fd, FIONREAD, &turn_bytes) != 0 || turn_bytes < 1)
                turn_bytes = 1;
        }
        // Turns take precedence over a rate when both are set.
        const int rate = whole || turn_ms > 0 ? 0 : faults().read_bytes_per_second;
        for (;;) {
            if (rate > 0) {
                refill(rate);
                // A large read can drive tokens below zero. Reading then waits until refills bring
                // them back above zero.
                if (tokens <= 0)
                    break;
            }
            if (turn_ms > 0 && turn_bytes <= 0)
                break;
            int n = SSL_read(session->ssl, buf, sizeof(buf));
            if (n > 0) {
                in.append(buf, n);
                tokens -= n;
                turn_bytes -= n;
                continue;
            }
            int err = SSL_get_error(session->ssl, n);
            // WANT_READ or WANT_WRITE only means there is nothing more for now. Any other result,
            // including the member closing, ends the connection after this turn.
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                open = false;
            break;
        }
        // With silent_after_tls, everything read is dropped unhandled, so the member gets no
        // answers while the TLS connection stays up.
        if (faults().silent_after_tls) {
            in.clear();
            return;
        }
        try {
            // Each call of TakeFrame removes one whole frame from the front of in; a partial frame
            // waits for the next read.
            while (auto frame = TakeFrame(in))
                Handle(session, std::move(*frame));
        } catch (const std::exception&) {
            open = false;  // a frame the relay cannot read ends the connection
        }
        // A held connection outlasts whatever the member does after DISCONNECT.
        if (session->held.load())
            open = true;
    };
    Clock::time_point next_ping = Clock::now();
    while (open && !stopping_.load()) {
        // A held session neither reads nor writes and only drains wakes, so queued messages pile
        // up and the connection lasts until Stop.
        if (session->held.load()) {
            pollfd wake{session->wake_fd, POLLIN, 0};
            if (poll(&wake, 1, 200) > 0)
                Drain(session->wake_fd);
            continue;
        }
        int wait_ms = 200;
        if (const int every = faults().ping_every_ms; every > 0) {
            const Clock::time_point now = Clock::now();
            if (now >= next_ping) {
                next_ping = now + std::chrono::milliseconds(every);
                bool joined;
                uint8_t version;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // joined and version are read under mutex_ because Join and Leave change them
                    // from other threads.
                    joined = session->joined;
                    version = session->version;
                }
                if (joined) {
                    const std::string ping = EncodeFrame(kPingReq, version, 0, 0, "");
                    std::string burst;
                    // A ping_burst of zero or less still sends one ping. A burst of 3 sends three
                    // PINGREQ frames in a single Send.
                    for (int i = 0; i < std::max(1, faults().ping_burst); ++i)
                        burst += ping;
                    session->Send(burst, 0);
                }
            }
            // For example, with pings every 1000 ms and the next one 120 ms away, the wait is 121
            // ms. The +1 keeps the wait from ending just before the due time.
            wait_ms = std::min<int>(
                wait_ms, std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - now).count() + 1);
        }
        // A link at its rate waits for the bucket to fill instead of for
        // bytes, one in turns for its next turn.
        const int rate = faults().read_bytes_per_second;
        bool reading = true;
        if (faults().read_turn_ms > 0) {
            const long long turn = until_turn();
            reading = turn == 0;
            wait_ms = std::min<int>(wait_ms, static_cast<int>(turn) + 1);
        } else if (rate > 0) {
            refill(rate);
            if (tokens <= 0)
                wait_ms = std::min(wait_ms, static_cast<int>(-tokens * 1000 / rate) + 1);
            reading = tokens > 0;
        }
        // POLLOUT is asked for only while bytes are pending; otherwise a writable socket would end
        // every poll at once.
        short events = (reading ? POLLIN : 0) | (pending.empty() ? 0 : POLLOUT);
        pollfd fds[2] = {{session->fd, events, 0}, {session->wake_fd, POLLIN, 0}};
        // poll's result is not checked, because take and the writes below run after every wake or
        // time-out and find out for themselves whether there is work.
        poll(fds, 2, wait_ms);
        if (fds[1].revents & POLLIN)
            Drain(session->wake_fd);

        // Reading comes before writing in each round, so a DISCONNECT that has arrived is handled
        // even if the write below then fails on a reset.
        take(false);
        bool close_when_flushed;
        {
            std::lock_guard<std::mutex> lock(session->out_mutex);
            // Chunks move to the thread-local pending queue, so SSL_write runs without out_mutex
            // and other threads can keep queuing.
            while (!session->out.empty()) {
                pending.push_back(std::move(session->out.front()));
                session->out.pop_front();
            }
            close_when_flushed = session->close_after_flush;
        }
        while (open && !pending.empty()) {
            Session::Chunk& chunk = pending.front();
            int n = SSL_write(session->ssl, chunk.bytes.data(), static_cast<int>(chunk.bytes.size()));
            if (n > 0) {
                // With partial writes on, n can be smaller than the chunk, and the rest stays at
                // the front for the next call.
                chunk.bytes.erase(0, n);
                if (chunk.bytes.empty()) {
                    int pause = chunk.pause_ms;
                    pending.pop_front();
                    // The stall pause blocks only this session's thread, after the first part of a
                    // split message is out.
                    if (pause > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                }
                continue;
            }
            int err = SSL_get_error(session->ssl, n);
            if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)
                open = false;
            break;
        }
        // Closing waits until every chunk moved into pending has been written.
        if (close_when_flushed && pending.empty())
            break;
    }
    // A final read with no rate or turn limits follows the loop, unless the server is stopping or
    // the session is held.
    if (!stopping_.load() && !session->held.load())
        take(true);
    // Leave does nothing for a member that already left or never joined; otherwise the others hear
    // that it left by time-out.
    Leave(session, kDisconnectTimeout);
    shutdown(session->fd, SHUT_RDWR);
    EndSession(session);
}

void RelayServer::Record(const std::shared_ptr<Session>& session, const Frame& frame)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The body and raw bytes of frames typed kAudio through kBinary (compared by value) are
        // dropped unless SetRecordData(true) was called. Other frames are kept whole.
        if (!record_data_ && frame.type >= kAudio && frame.type <= kBinary) {
            Frame header_only = frame;
            header_only.body.clear();
            header_only.raw.clear();
            received_.push_back(Received{session->tag, header_only});
        } else {
            received_.push_back(Received{session->tag, frame});
        }
    }
    // The notify comes after the lock is released; WaitFor re-checks every received message on
    // each wake.
    received_cv_.notify_all();
}

void RelayServer::Handle(const std::shared_ptr<Session>& session, Frame frame)
{
    // Every frame is recorded before it is acted on, including frames that are then ignored or
    // dropped.
    Record(session, frame);
    Faults f = faults();
    switch (frame.type) {
    case kConnect:
        Join(session, frame);
        break;
    case kPingReq:
        if (!f.ignore_pings)
            session->Send(EncodeFrame(kPingResp, frame.version, 0, 0, ""), f.stall_mid_body_ms);
        break;
    case kDisconnect:
        Leave(session, kDisconnectRequestUser);
        // Leave runs first, so the others are told the member left by request even when the
        // connection is then held.
        if (f.hold_after_disconnect)
            session->held.store(true);
        else
            session->CloseAfterFlush();
        break;
    case kAudio:
    case kVideo:
    case kText:
    case kBinary:
        Forward(session, std::move(frame));
        break;
    case kEvent:
        // Other event types are only recorded.
        if (frame.event() == kSyncReq) {
            nlohmann::json list = nlohmann::json::array();
            uint8_t version;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                version = session->version;
            }
            // Others returns the joined members with the same phase_space_id. Each entry's fields
            // are read under the lock again because Join may change them.
            for (const auto& other : Others(session)) {
                std::lock_guard<std::mutex> lock(mutex_);
                list.push_back({{"protocol_version", other->connect.protocol_version},
                                {"protocol_name", other->connect.protocol_name},
                                {"identifier_id", other->connect.identifier_id},
                                {"instant_tag", other->tag},
                                {"phase_space_id", other->connect.phase_space_id},
                                {"behavior_type", other->connect.behavior_type}});
            }
            std::string body;
            PutU8(body, kSyncResp);
            // error_handler_t::replace substitutes invalid UTF-8 in member texts instead of
            // throwing.
            PutString(body, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            session->Send(EncodeFrame(kEvent, version, 0, 0, body), f.stall_mid_body_ms);
        } else if (frame.event() == kQos) {
            Forward(session, std::move(frame));
        }
        break;
    default:
        break;
    }
}

void RelayServer::Join(const std::shared_ptr<Session>& session, const Frame& frame)
{
    ConnectBody connect = ParseConnect(frame.body);
    Faults f = faults();
    // The connection closes before any answer, so the member is never joined.
    if (f.close_before_connack) {
        session->CloseAfterFlush();
        return;
    }
    std::string ack;
    // The ack byte is 1 to accept and 0 to deny.
    PutU8(ack, f.deny_login ? 0 : 1);
    uint32_t tag;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second CONNECT on a joined session is recorded but otherwise ignored.
        if (session->joined)
            return;
        // Tags come from next_tag_ and are not reused within the server. A denied or closed login
        // also takes one.
        tag = next_tag_++;
        session->version = frame.version;
        session->connect = connect;
        // CONNACK is queued before the member counts as joined: what another
        // session forwards to it from then on comes after it. (Queued after,
        // a message forwarded in between came first, which a client takes
        // for a failed login.)
        session->Send(EncodeFrame(kConnAck, frame.version, tag, 0, ack), f.stall_mid_body_ms);
        // A denied or closed login gets its CONNACK with a tag but never becomes a member, so
        // nothing is forwarded to it.
        if (!f.deny_login && !f.close_after_connack) {
            session->tag = tag;
            session->joined = true;
        }
    }
    if (f.close_after_connack) {
        session->CloseAfterFlush();
        return;
    }
    if (f.deny_login)
        return;
    // Each member already in the group gets an IN event with the newcomer's tag, encoded in that
    // member's own version.
    for (const auto& other : Others(session)) {
        std::string body;
        PutU8(body, kIn);
        PutU8(body, connect.protocol_version);
        PutU32(body, 0);
        PutString(body, connect.identifier_id);
        PutU32(body, tag);
        PutString(body, connect.behavior_type);
        uint8_t version;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            version = other->version;
        }
        other->Send(EncodeFrame(kEvent, version, 0, 0, body), f.stall_mid_body_ms);
    }
}

void RelayServer::Leave(const std::shared_ptr<Session>& session, uint8_t disconnect_type)
{
    // Others is taken before joined is cleared. A second Leave of the same session stops at the
    // joined check.
    std::vector<std::shared_ptr<Session>> others = Others(session);
    std::string identifier;
    uint32_t tag;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This check makes Leave run once per membership: the DISCONNECT and the end of
        // SessionLoop both call it, and only the first announces.
        if (!session->joined)
            return;
        session->joined = false;
        identifier = session->connect.identifier_id;
        tag = session->tag;
    }
    int stall = faults().stall_mid_body_ms;
    for (const auto& other : others) {
        uint8_t version;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            version = other->version;
        }
        std::string body;
        PutU8(body, kOut);
        PutU8(body, 1);
        PutU32(body, 0);
        PutString(body, identifier);
        PutU32(body, tag);
        // Members below version 2 get the OUT event without the disconnect-type byte.
        if (version >= 2)
            PutU8(body, disconnect_type);
        other->Send(EncodeFrame(kEvent, version, 0, 0, body), stall);
    }
}

void RelayServer::Forward(const std::shared_ptr<Session>& session, Frame frame)
{
    uint32_t sender;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only joined members forward, so data sent before the CONNACK or after leaving is
        // dropped.
        if (!session->joined)
            return;
        sender = session->tag;
    }
    std::vector<std::shared_ptr<Session>> recipients = Others(session);
    if (frame.type != kEvent) {
        DataHeader header = ParseDataHeader(frame.body);
        // The payload starts four bytes after fields_at, past the 32-bit size that the rewrite
        // below writes anew.
        size_t payload_at = header.fields_at + 4;
        const bool p2pinfo = frame.type == kBinary && frame.body.size() >= payload_at + 7 &&
                             frame.body.compare(payload_at, 7, "p2pinfo") == 0;
        const Faults now = faults();
        if (p2pinfo && now.drop_p2pinfo)
            return;
        if (p2pinfo && now.rewrite_p2pinfo) {
            // "p2pinfo", the text, a zero byte: the data size and the frame's
            // length follow the new text.
            const size_t end = frame.body.find('\0', payload_at + 7);
            // For example, a payload of "p2pinfo", "abc" and a zero byte gives end at
            // payload_at+10 and text "abc". Without a zero byte, the text runs to the end of the
            // body.
            const std::string text =
                frame.body.substr(payload_at + 7, end == std::string::npos ? std::string::npos : end - payload_at - 7);
            const std::string data = "p2pinfo" + now.rewrite_p2pinfo(text) + std::string(1, '\0');
            std::string body = frame.body.substr(0, header.fields_at);
            PutU32(body, static_cast<uint32_t>(data.size()));
            body += data;
            // raw is rebuilt too, because recipients are sent raw, not body.
            frame.raw = EncodeFrame(frame.type, frame.version, frame.tag, frame.fragment, body);
            frame.body = std::move(body);
        }
        if (!header.member_list.empty()) {
            auto list = nlohmann::json::parse(header.member_list, nullptr, false);
            // A member list that does not parse as an array drops the frame instead of sending it
            // to everyone.
            if (list.is_discarded() || !list.is_array())
                return;
            std::set<uint32_t> targets;
            // Entries without a numeric instant_tag are skipped, so an array with none of them
            // sends to nobody.
            for (const auto& entry : list)
                if (entry.is_object() && entry.contains("instant_tag") && entry["instant_tag"].is_number())
                    targets.insert(entry["instant_tag"].get<uint32_t>());
            std::vector<std::shared_ptr<Session>> chosen;
            // Recipients' tags are compared under mutex_ because Join sets them from other
            // threads.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& r : recipients)
                if (targets.count(r->tag))
                    chosen.push_back(r);
            recipients.swap(chosen);
        }
    }
    // The header carries the sender's real tag, whatever the sender wrote.
    for (int i = 0; i < 4; ++i)
        frame.raw[1 + i] = static_cast<char>((sender >> (8 * i)) & 0xFF);
    int stall = faults().stall_mid_body_ms;
    // forwarded_ counts frames, not deliveries, and counts a frame even when it has no recipients.
    forwarded_.fetch_add(1);
    for (const auto& r : recipients)
        r->Send(frame.raw, stall);
}

std::vector<std::shared_ptr<RelayServer::Session>> RelayServer::Others(const std::shared_ptr<Session>& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Session>> others;
    // Only joined members in the same phase_space_id qualify, never the session itself.
    for (const auto& s : sessions_)
        if (s != session && s->joined && s->connect.phase_space_id == session->connect.phase_space_id)
            others.push_back(s);
    return others;
}

std::shared_ptr<RelayServer::Session> RelayServer::FindMember(uint32_t tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only joined members are searched, so a member that left or was denied is not found.
    for (const auto& s : sessions_)
        if (s->joined && s->tag == tag)
            return s;
    return nullptr;
}

bool RelayServer::SendRaw(uint32_t member, const std::string& bytes)
{
    auto session = FindMember(member);
    if (!session)
        return false;
    // The bytes go out as given, without framing. true means queued, not written.
    session->Send(bytes, 0);
    return true;
}

bool RelayServer::SendDestory(uint32_t member)
{
    auto session = FindMember(member);
    if (!session)
        return false;
    uint8_t version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        version = session->version;
    }
    // The body is a single byte holding kDestory, encoded in the member's own version.
    session->Send(EncodeFrame(kEvent, version, 0, 0, std::string(1, static_cast<char>(kDestory))), 0);
    return true;
}

std::vector<Received> RelayServer::ReceivedMessages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so the test can read it while sessions keep adding more.
    return received_;
}

bool RelayServer::WaitFor(const std::function<bool(const Received&)>& pred, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Messages already received count, so one that came before the call satisfies the wait at
    // once. pred runs with mutex_ held, so it must not call back into the server.
    return received_cv_.wait_for(lock, timeout, [&] {
        for (const Received& r : received_)
            if (pred(r))
                return true;
        return false;
    });
}

std::vector<uint32_t> RelayServer::Members(const std::string& phase_space_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> tags;
    // Only joined members count, in the order of the session table, which is the order of
    // acceptance.
    for (const auto& s : sessions_)
        if (s->joined && s->connect.phase_space_id == phase_space_id)
            tags.push_back(s->tag);
    return tags;
}

}  // namespace curalis::testing::relay
