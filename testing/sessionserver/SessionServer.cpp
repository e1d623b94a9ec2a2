/*
 * Runs a loopback listener whose acceptor thread starts one worker thread per connection. Each
 * worker wraps its socket in a plain, look-alike TLS or OpenSSL stream, completes the handshake,
 * then loops: it sends packets the test queued and answers the login and keep-alive frames it
 * reads. Counters, logins, open descriptors, the outgoing queue and the worker map sit in Impl
 * under one mutex, and every change is announced on one condition variable. A worker closes its
 * own descriptor and marks its serial ended; the acceptor joins ended threads, and the destructor
 * stops the acceptor before shutting down and joining the rest.
 */
#include "SessionServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "SelfSignedTls.h"
#include "TestHarness.h"
#include "lookalike_tls_records.h"

namespace curalis::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
// Every body byte is XORed with this mask, both when reading and when writing; the clear 4-byte
// length in front is never XORed.
constexpr std::uint8_t kScramble = 0xA7;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a peer that has gone
// away give a failed send rather than SIGPIPE. A return of 0 is treated as failure, so the loop
// cannot spin.
bool sendAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// A byte stream over one accepted connection.
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}
    virtual ~Stream() = default;
    // Plain TCP has no handshake, so this always succeeds; the subclasses override it.
    virtual bool handshake() { return true; }
    // Up to n bytes; 0 at the end, -1 on failure.
    virtual int read(std::uint8_t* p, std::size_t n) { return int(::recv(fd_, p, n, 0)); }
    virtual bool write(const Bytes& b) { return sendAll(fd_, b.data(), b.size()); }
    // Reports bytes already read off the socket but not yet handed out. converse checks this
    // before polling, because poll on the descriptor cannot see such bytes and would wait for data
    // that has already arrived.
    virtual bool pending() const { return false; }
    int fd() const { return fd_; }

    // Returns false when the peer closes or fails before n bytes arrive. converse treats that as
    // the end of the exchange.
    bool readExact(std::uint8_t* p, std::size_t n)
    {
        while (n > 0) {
            const int r = read(p, n);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

protected:
    // Reads of the descriptor itself, under any record layer.
    bool rawExact(std::uint8_t* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

    int fd_;
};

// Look-alike TLS, server side. Records: type(1) 3 1 length(2, big-endian) body.
// Data records after the handshake: type 23, body = pad count P (4 bytes,
// little-endian), P pad bytes, the data; 4 + P + data = length, P + data a
// multiple of 28, at most 4096 data bytes per record.
class LookalikeStream : public Stream {
public:
    using Stream::Stream;

    bool handshake() override
    {
        auto hello = rawRecord();
        // The first record must be a handshake record (type 22). Its contents are not checked, and
        // the canned server flight is sent whatever the client offered.
        if (!hello || hello->first != 22) return false;
        if (!sendAll(fd_, server_hello, server_helloSize)) return false;
        for (int i = 0; i < 3; ++i) {
            // Only the record framing of these three is read. Their bodies are discarded and no
            // keys are used, so data records afterwards carry the data in the clear.
            if (!rawRecord()) return false;  // key exchange, change cipher spec, finished
        }
        return sendAll(fd_, server_ans, server_ansSize);
    }

    int read(std::uint8_t* p, std::size_t n) override
    {
        // Loops because a record can hold only padding and no data. Such a record leaves buffered_
        // empty, so another record is read.
        while (buffered_.empty()) {
            auto record = rawRecord();
            // A failed record read, whether at end of stream or on error, reads as end of stream
            // (0), which makes readExact give up.
            if (!record) return 0;
            const Bytes& body = record->second;
            if (record->first != 23 || body.size() < 4) return -1;
            // The pad count is little-endian, unlike the big-endian record length. Any count above
            // 27 is rejected, because write never pads by 28 or more.
            const std::uint32_t pad = body[0] | body[1] << 8 | body[2] << 16 | std::uint32_t(body[3]) << 24;
            if (pad > 27 || body.size() < 4 + pad) return -1;
            buffered_.insert(buffered_.end(), body.begin() + 4 + pad, body.end());
        }
        const std::size_t k = std::min(n, buffered_.size());
        std::copy_n(buffered_.begin(), k, p);
        buffered_.erase(buffered_.begin(), buffered_.begin() + std::ptrdiff_t(k));
        return int(k);
    }

    bool write(const Bytes& b) override
    {
        // Splits the data into records of at most 4096 bytes. The largest record length, 4 + 27 +
        // 4096 = 4127, fits the 2-byte field.
        for (std::size_t at = 0; at < b.size(); at += 4096) {
            const std::size_t d = std::min<std::size_t>(4096, b.size() - at);
            // Pads each record so that padding plus data is a multiple of 28. For example, d =
            // 4096 gives 4096 % 28 = 8, so pad = 20 and length = 4120. When d = 28, pad is 0.
            const std::size_t pad = (28 - d % 28) % 28;
            const std::size_t length = 4 + pad + d;
            Bytes rec = {23, 3, 1, std::uint8_t(length >> 8), std::uint8_t(length)};
            // The pad is below 28, so its little-endian count is this byte followed by three zero
            // bytes. Those three zeros are the first 3 of the 3 + pad zeros inserted next.
            rec.push_back(std::uint8_t(pad));
            rec.insert(rec.end(), 3 + pad, 0);
            rec.insert(rec.end(), b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + d));
            if (!sendAll(fd_, rec.data(), rec.size())) return false;
        }
        return true;
    }

    bool pending() const override { return !buffered_.empty(); }

private:
    std::optional<std::pair<int, Bytes>> rawRecord()
    {
        std::uint8_t head[5];
        if (!rawExact(head, 5)) return std::nullopt;
        // The record length is big-endian in bytes 3 and 4. The version bytes are not checked.
        Bytes body(std::size_t(head[3]) << 8 | head[4]);
        if (!rawExact(body.data(), body.size())) return std::nullopt;
        return std::make_pair(int(head[0]), std::move(body));
    }

    std::deque<std::uint8_t> buffered_;
};

class TlsStream : public Stream {
public:
    TlsStream(int fd, SSL_CTX* ctx) : Stream(fd), ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd); }
    ~TlsStream() override { SSL_free(ssl_); }
    bool handshake() override { return SSL_accept(ssl_) == 1; }
    int read(std::uint8_t* p, std::size_t n) override
    {
        const int r = SSL_read(ssl_, p, int(n));
        if (r > 0) return r;
        // SSL_ERROR_ZERO_RETURN is the peer's orderly TLS close, so it reads as end of stream (0).
        // Every other failure reads as -1.
        return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    // Counts as success only when the whole buffer was written in one call.
    bool write(const Bytes& b) override { return SSL_write(ssl_, b.data(), int(b.size())) == int(b.size()); }
    // Decrypted bytes already held inside the SSL object, which poll on the socket would not
    // report.
    bool pending() const override { return SSL_pending(ssl_) > 0; }

private:
    SSL* ssl_;
};

Bytes frame(const Bytes& body)
{
    // body = command code + fields; L counts the bytes after the code.
    Bytes out;
    // Body is the 4-byte code plus fields, so L excludes the code. For example, a 30100 reply with
    // "welcome" is 4 + 4 + 7 = 15 bytes, giving L = 11. The reader takes L + 4 bytes.
    SessionServer::putInt32(out, std::int32_t(body.size()) - 4);
    for (std::uint8_t b : body) out.push_back(b ^ kScramble);
    return out;
}

struct Reader {
    const Bytes& b;
    std::size_t at = 0;
    std::optional<std::int32_t> int32()
    {
        // at only moves forward after a check passes, so it never exceeds b.size() and this
        // subtraction cannot wrap.
        if (b.size() - at < 4) return std::nullopt;
        const std::int32_t v = std::int32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24);
        at += 4;
        return v;
    }
    std::optional<std::string> string()
    {
        auto n = int32();
        // A negative count or a count beyond the remaining bytes gives nullopt. The 4 count bytes
        // have been consumed by then.
        if (!n || *n < 0 || std::size_t(*n) > b.size() - at) return std::nullopt;
        std::string s(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + std::size_t(*n)));
        at += std::size_t(*n);
        return s;
    }
};

}  // namespace

struct SessionServer::Impl {
    Options options;
    int listenFd = -1;
    SSL_CTX* ctx = nullptr;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Login> logins;
    // keepAlives counts 30200 frames received; connections is the serial of the newest accepted
    // connection; open counts connections whose thread has not yet closed its descriptor.
    int keepAlives = 0;
    int connections = 0;
    int open = 0;
    std::vector<int> fds;        // of the connections open now
    // Holds framed, scrambled packets. Only the thread whose serial equals connections sends them,
    // and each accept clears the queue, so packets queued before a new connection arrives are
    // dropped.
    std::deque<Bytes> outgoing;  // for the newest connection
    std::thread acceptor;
    std::map<int, std::thread> workers;  // by connection serial, until joined
    std::vector<int> ended;              // serials whose thread has returned

    // Joins the threads of the connections that have ended (acceptor's
    // thread, or the destructor once the acceptor has gone).
    void reapEnded()
    {
        // Threads are moved out under the lock but joined after it is released, so getters and
        // waitUntil are not held up by a join.
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex);
            for (int serial : ended) {
                // at() cannot miss here: the acceptor emplaces a worker while holding the mutex,
                // and serve only records its serial, under the same mutex, after that.
                done.push_back(std::move(workers.at(serial)));
                workers.erase(serial);
            }
            ended.clear();
        }
        for (auto& t : done) t.join();
        if (!done.empty()) changed.notify_all();
    }

    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard lock(mutex);
            // change must not take the mutex itself, because the mutex is not recursive and is
            // already held here.
            change();
        }
        changed.notify_all();
    }

    void acceptLoop()
    {
        while (!stopping) {
            reapEnded();
            pollfd p{listenFd, POLLIN, 0};
            // The 50 ms poll timeout bounds how long the loop takes to notice stopping and to reap
            // ended threads.
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int serial = 0;
            {
                std::lock_guard lock(mutex);
                fds.push_back(fd);
                outgoing.clear();
                serial = ++connections;
                ++open;
                // The thread is created while the lock is held, so its final note() blocks until
                // this entry exists.
                workers.emplace(serial, std::thread([this, fd, serial] { serve(fd, serial); }));
            }
            changed.notify_all();
        }
    }

    void serve(int fd, int serial)
    {
        std::unique_ptr<Stream> stream;
        if (options.transport == Transport::Lookalike)
            stream = std::make_unique<LookalikeStream>(fd);
        else if (options.transport == Transport::Tls)
            stream = std::make_unique<TlsStream>(fd, ctx);
        else
            stream = std::make_unique<Stream>(fd);
        // A failed handshake skips the conversation, but the descriptor is still closed below.
        if (stream->handshake()) converse(*stream, serial);
        // Frees the stream, including the SSL object, while the descriptor it uses is still open.
        stream.reset();
        // The exchange is over: the connection goes now, not with the
        // double (a long run would hold every one in CLOSE-WAIT), and the
        // acceptor joins this thread.
        note([&] {
            // The descriptor leaves fds under the mutex before it is closed. This keeps the
            // destructor from shutting down a number the system may have reused.
            fds.erase(std::find(fds.begin(), fds.end(), fd));
            ::close(fd);
            --open;
            ended.push_back(serial);
        });
    }

    void converse(Stream& s, int serial)
    {
        while (!stopping) {
            // Outgoing packets queued by the test go out from this thread.
            for (;;) {
                Bytes next;
                {
                    std::lock_guard lock(mutex);
                    // Only the newest connection drains the queue, so older connections that are
                    // still open never take injected packets.
                    if (serial != connections || outgoing.empty()) break;
                    next = std::move(outgoing.front());
                    outgoing.pop_front();
                }
                if (!s.write(next)) return;
            }
            if (!s.pending()) {
                pollfd p{s.fd(), POLLIN, 0};
                // The 20 ms timeout lets the loop recheck stopping and the outgoing queue while
                // the client is silent.
                if (::poll(&p, 1, 20) != 1) continue;
            }
            std::uint8_t head[4];
            if (!s.readExact(head, 4)) return;
            const std::uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24;
            // A length above 1 MiB ends the connection rather than allocating it.
            if (length > (1u << 20)) return;
            // Reads L + 4 bytes, because L does not count the 4-byte command code.
            Bytes body(std::size_t(length) + 4);
            if (!s.readExact(body.data(), body.size())) return;
            for (auto& b : body) b ^= kScramble;
            if (!answer(s, body)) return;
        }
    }

    bool answer(Stream& s, const Bytes& body)
    {
        Reader r{body};
        const auto code = r.int32();
        // Login fields are read in order: product, version, guid, three strings that are skipped,
        // and logout address. A missing or bad field becomes "" or -1, and the login is still
        // recorded.
        if (code == 30100) {
            Login login;
            login.product = r.string().value_or("");
            login.version = r.int32().value_or(-1);
            login.guid = r.string().value_or("");
            for (int i = 0; i < 3; ++i) r.string();
            login.logoutAddress = r.string().value_or("");
            note([&] { logins.push_back(login); });
            // The login is recorded before the silent case returns, so tests can see logins that
            // got no answer.
            if (options.login == LoginAnswer::Silent) return true;
            Bytes reply;
            putInt32(reply, options.login == LoginAnswer::Accept ? 30100 : 30101);
            putString(reply, options.login == LoginAnswer::Accept ? "welcome" : "refused");
            return s.write(frame(reply));
        }
        if (code == 30200) {
            note([&] { ++keepAlives; });
            if (!options.answerKeepAlive) return true;
            Bytes reply;
            putInt32(reply, 30200);
            putString(reply, "alive");
            return s.write(frame(reply));
        }
        // Unknown codes are ignored, and the connection stays open.
        return true;
    }
};

SessionServer::SessionServer(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    // A TLS context exists only for the TLS transport, and every TlsStream shares it.
    if (options.transport == Transport::Tls) impl_->ctx = makeSelfSignedServerContext("127.0.0.1");
    impl_->listenFd = listenOnLoopback(0, 16, &port_);
    // Without a listening socket no acceptor is started. The destructor still joins and closes
    // what it finds.
    if (impl_->listenFd < 0) return;
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

SessionServer::~SessionServer()
{
    impl_->stopping = true;
    // The acceptor is joined first so that no new connection or thread can appear while the rest
    // is torn down.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mutex);
        // shutdown, not close, wakes workers blocked in reads with end of stream. Each worker then
        // closes its own descriptor.
        for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Each thread closes its own connection as it returns.
    impl_->reapEnded();
    // Worker threads never change workers, so iterating it here without the lock is sound once the
    // acceptor is gone.
    for (auto& [serial, t] : impl_->workers) t.join();
    ::close(impl_->listenFd);
    // Freed last, after every TLS stream that used it is gone.
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

void SessionServer::injectPacket(const std::vector<std::uint8_t>& body)
{
    // Framed now but sent later, within about 20 ms, by the newest connection's thread.
    impl_->note([&] { impl_->outgoing.push_back(frame(body)); });
}

void SessionServer::injectAgentCommand(const std::vector<std::uint8_t>& envelope)
{
    Bytes body;
    putInt32(body, 30300);
    putString(body, "command");
    // The envelope is appended raw, with no length in front; L from frame covers it.
    body.insert(body.end(), envelope.begin(), envelope.end());
    injectPacket(body);
}

std::vector<SessionServer::Login> SessionServer::logins() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->logins;
}

int SessionServer::keepAlives() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->keepAlives;
}

int SessionServer::connections() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

int SessionServer::heldThreads() const
{
    std::lock_guard lock(impl_->mutex);
    return int(impl_->workers.size());
}

bool SessionServer::allClosed() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->open == 0;
}

bool SessionServer::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done() runs without the lock because it may call the getters, which take the non-recursive
    // mutex.
    while (!done()) {
        std::unique_lock lock(impl_->mutex);
        // Wakes on each change or every 50 ms at the latest. At the deadline it returns done()
        // once more, so a change that landed right at the end still counts.
        if (impl_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return done();
    }
    return true;
}

void SessionServer::putInt32(std::vector<std::uint8_t>& out, std::int32_t v)
{
    // Little-endian, low byte first. For example, 30100 = 0x7594 becomes 94 75 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(std::uint32_t(v) >> shift));
}

void SessionServer::putString(std::vector<std::uint8_t>& out, const std::string& s)
{
    // A byte count followed by the bytes, with no terminator.
    putInt32(out, std::int32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace curalis::testing
