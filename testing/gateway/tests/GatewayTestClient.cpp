/*
 * Builds gateway protocol messages byte by byte and drives one client connection to the gateway
 * double over plain TCP, canned look-alike TLS flights, or OpenSSL TLS. The constructor connects
 * and completes whichever handshake the leg kind needs, and records the outcome in handshaken_.
 * Outgoing bytes pass through Send, which frames them as look-alike records while a look-alike leg
 * has no real TLS session. Incoming bytes come through ReadSome and are gathered by Recv or
 * WaitEnd. raw_ keeps undecoded look-alike bytes across calls, including any left over after the
 * handshake, and plain_ keeps decoded bytes not yet handed out.
 */
#include "GatewayTestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SelfSignedTls.h"
#include "lookalike_tls_records.h"

namespace curalis::testing::gateway::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, for poll(). The value is clamped at zero, so a deadline that
// has passed makes poll return at once; poll would treat a negative value as waiting forever.
int MillisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

SSL_CTX* MakeContext(bool server)
{
    // Server contexts carry the self-signed certificate for viewer.test; client contexts are bare.
    SSL_CTX* ctx = server ? curalis::testing::makeSelfSignedServerContext("viewer.test")
                          : SSL_CTX_new(TLS_client_method());
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that closes the socket without a closing alert
    // shows up as SSL_ERROR_ZERO_RETURN. ReadSome maps that to an orderly end (0) instead of an
    // error.
    if (ctx != nullptr)
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

// A look-alike data record as the client transport writes it: header, pad
// count (little-endian), zero pad, data; pad + data a multiple of 28.
std::string LookalikeRecords(const std::string& data)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += 4096) {
        size_t d = std::min<size_t>(4096, data.size() - at);
        // Padding brings each chunk up to a multiple of 28. A 10-byte chunk gets p = 18 and len =
        // 4 + 18 + 10 = 32. A full 4096-byte chunk (4096 % 28 = 8) gets p = 20 and len = 4120.
        // Empty data yields no records at all.
        size_t p = d % 28 == 0 ? 0 : 28 - d % 28;
        size_t len = 4 + p + d;
        // The two length bytes are big-endian, unlike the pad count: len 4120 is written as 0x10,
        // 0x18.
        out += std::string{23, 3, 1, static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
        out += Ints({static_cast<int32_t>(p)});
        out.append(p, '\0');
        out.append(data, at, d);
    }
    return out;
}

}  // namespace

std::string Ints(std::initializer_list<int32_t> values)
{
    std::string out;
    for (int32_t v : values) {
        // Going through uint32_t writes negative values in two's complement. Ints({-1}) is four
        // 0xFF bytes, and Ints({1}) is 01 00 00 00.
        auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    }
    return out;
}

std::string Str(const std::string& s)
{
    // Str("ab") gives 02 00 00 00 'a' 'b'; an empty string is just four zero bytes.
    return Ints({static_cast<int32_t>(s.size())}) + s;
}

std::string LoginMessage(const LoginFields& f)
{
    // Items 1 to 21 of the login body, in order.
    std::string body = Str(f.product) + Str(f.guid) + Str(f.company) + Str(f.user) +
                       Ints({11, f.reconnect, 1, f.channel}) + Str("10.0.0.2") + Str("second.test") + Ints({9000}) +
                       Str("login-data") + Ints({22, f.comm_mode, 100005, f.server_rec});
    // The recording strings and their extra int32 are present only when server_rec is non-zero and
    // the channel is 1 or 9.
    bool recording = f.server_rec != 0 && (f.channel == 1 || f.channel == 9);
    if (recording)
        body += Str("rec-user") + Str("rec-pc") + Str("10.0.0.3") + Str("00:11:22:33:44:55") + Str("/call") +
                Str("call-data") + Ints({2}) + Str("mobile");
    body += Ints({3});
    if (recording)
        body += Ints({1});
    // Bit 4 of comm_mode adds one more int32 before the closing zero; the default comm_mode of 2
    // leaves it out.
    if (f.comm_mode & 4)
        body += Ints({1});
    body += Ints({0});
    // Each byte becomes ~(c ^ kMask). Applying the same step again gives back the original byte,
    // and the length does not change.
    for (char& c : body)
        c = static_cast<char>(~(static_cast<uint8_t>(c) ^ kMask));
    // The head is the body's byte count followed by the message code, both plain little-endian
    // int32 and not scrambled.
    return Ints({static_cast<int32_t>(body.size()), 40111}) + body;
}

LoginFields Viewer(const std::string& guid, int32_t comm_mode)
{
    LoginFields f;
    f.guid = guid;
    f.comm_mode = comm_mode;
    return f;
}

LoginFields Host(const std::string& guid, int32_t comm_mode)
{
    // A host differs from a viewer only in its product string.
    LoginFields f = Viewer(guid, comm_mode);
    f.product = "PD4 Data ActiveX 1.0";
    return f;
}

TestClient::TestClient(int port, LegKind kind, const std::string& address) : kind_(kind)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // If the address does not parse or the connect fails, Close leaves fd_ at -1 and handshaken_
    // false, so ok() reports false. A failed socket() also ends here, because connect on -1 fails.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        Close();
        return;
    }
    int one = 1;
    // TCP_NODELAY sends each small message at once instead of holding it back to coalesce with
    // later writes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (kind == LegKind::Plain) {
        handshaken_ = true;
    } else if (kind == LegKind::Tls) {
        handshaken_ = StartTls(false);
    } else {
        // The canned client flights; the server's records are checked by
        // their headers only, as the client transport does.
        auto records = [&](std::initializer_list<uint8_t> types) {
            for (uint8_t type : types) {
                bool reset = false;
                auto record_size = [&] {
                    // The big-endian body length sits in header bytes 3 and 4. The loop condition
                    // calls this only once at least five bytes are buffered.
                    return 5 + ((static_cast<size_t>(static_cast<uint8_t>(raw_[3])) << 8) |
                                static_cast<uint8_t>(raw_[4]));
                };
                // Reads until raw_ holds one whole record; a time-out, end or error fails the
                // handshake. Bytes past that record stay in raw_ for the next record, or for Recv.
                while (raw_.size() < 5 || raw_.size() < record_size()) {
                    char buf[4096];
                    int n = ReadSome(buf, sizeof(buf), Clock::now() + 10s, &reset);
                    if (n <= 0)
                        return false;
                    raw_.append(buf, static_cast<size_t>(n));
                }
                size_t len = (static_cast<uint8_t>(raw_[3]) << 8) | static_cast<uint8_t>(raw_[4]);
                // Only the header is checked: the type must match the expected one, the version
                // bytes must be 3 and 1, and the body may not exceed 2048 bytes. The body itself
                // is discarded unread.
                if (static_cast<uint8_t>(raw_[0]) != type || raw_[1] != 3 || raw_[2] != 1 || len > 2048)
                    return false;
                raw_.erase(0, 5 + len);
            }
            return true;
        };
        // Each step runs only if the one before succeeded. The order is: canned hello, three
        // records of type 22, canned answer, then records of types 20, 22, 23 and 23.
        handshaken_ = send(fd_, clientHello, clientHelloSize, MSG_NOSIGNAL) == clientHelloSize &&
                      records({22, 22, 22}) &&
                      send(fd_, clientAns, clientAnsSize, MSG_NOSIGNAL) == clientAnsSize &&
                      records({20, 22, 23, 23});
    }
}

TestClient::~TestClient()
{
    Close();
    // Close frees the session before the context is freed; both free calls accept null.
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TestClient::Close()
{
    SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool TestClient::StartTls(bool as_server)
{
    // The old session is dropped without SSL_shutdown, so no closing alert goes out. ssl_ keeps
    // the new session even when the handshake fails, so later Send and Recv calls go through it.
    SSL_free(static_cast<SSL*>(ssl_));
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = MakeContext(as_server);
    auto* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    ssl_ = ssl;
    // The socket is blocking, so SO_RCVTIMEO limits how long SSL_accept or SSL_connect wait on a
    // silent peer. It is cleared afterwards because ReadSome bounds later reads with poll.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL_set_fd(ssl, fd_);
    bool ok = (as_server ? SSL_accept(ssl) : SSL_connect(ssl)) == 1;
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    return ok;
}

bool TestClient::Send(const std::string& bytes)
{
    if (fd_ < 0)
        return false;
    // Look-alike framing applies only while no real TLS session is set; after StartTls the same
    // leg sends TLS records directly.
    std::string wire = kind_ == LegKind::Lookalike && ssl_ == nullptr ? LookalikeRecords(bytes) : bytes;
    // Without partial-write mode, SSL_write writes the whole buffer or fails, so one call
    // suffices. An empty message counts as sent without calling it.
    if (ssl_ != nullptr)
        return wire.empty() || SSL_write(static_cast<SSL*>(ssl_), wire.data(), static_cast<int>(wire.size())) ==
                                   static_cast<int>(wire.size());
    size_t at = 0;
    while (at < wire.size()) {
        // send may take only part of the buffer, so the loop resumes at the first unsent byte.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = send(fd_, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Bytes read (> 0), 0 at the end, -1 on a reset or error, -2 on time-out.
int TestClient::ReadSome(char* buf, size_t n, Clock::time_point deadline, bool* reset)
{
    auto* ssl = static_cast<SSL*>(ssl_);
    // Bytes OpenSSL has already decrypted do not show on the socket, so poll is skipped while
    // SSL_pending reports some; otherwise the read could wait for socket data that never comes.
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, MillisLeft(deadline)) <= 0)
            return -2;
    }
    // errno is cleared so that SSL_ERROR_SYSCALL with errno still 0 is recognised as a close
    // without an alert and counted as an end.
    errno = 0;
    if (ssl != nullptr) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
            return 0;
        *reset = errno == ECONNRESET;
        return -1;
    }
    ssize_t r = recv(fd_, buf, n, 0);
    if (r > 0)
        return static_cast<int>(r);
    if (r == 0)
        return 0;
    *reset = errno == ECONNRESET;
    return -1;
}

std::optional<std::string> TestClient::Recv(size_t n, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // Bytes beyond n stay in plain_ for the next call. Bytes gathered before a failure also stay
    // there, so a later Recv can still return them.
    while (plain_.size() < n) {
        if (fd_ < 0)
            return std::nullopt;
        char buf[65536];
        bool reset = false;
        int got = ReadSome(buf, sizeof(buf), deadline, &reset);
        if (got <= 0)
            return std::nullopt;
        if (kind_ != LegKind::Lookalike || ssl_ != nullptr) {
            plain_.append(buf, static_cast<size_t>(got));
            continue;
        }
        raw_.append(buf, static_cast<size_t>(got));
        // A record is decoded only once its 5-byte header, 4-byte pad count and whole body are
        // present. A partial record waits in raw_ for more bytes.
        while (raw_.size() >= 9) {
            size_t len = (static_cast<uint8_t>(raw_[3]) << 8) | static_cast<uint8_t>(raw_[4]);
            if (raw_.size() < 5 + len)
                break;
            uint32_t pad = static_cast<uint8_t>(raw_[5]) | (static_cast<uint8_t>(raw_[6]) << 8);
            // For a 10-byte message: len is 32 and pad is 18, so the data starts at 9 + 18 = 27
            // and runs len - 4 - pad = 10 bytes. A record of another type, a pad above 27, or a
            // body with no data bytes fails the whole Recv.
            if (raw_[0] != 23 || pad > 27 || len < 5 + pad)
                return std::nullopt;
            plain_.append(raw_, 9 + pad, len - 4 - pad);
            raw_.erase(0, 5 + len);
        }
    }
    std::string out = plain_.substr(0, n);
    plain_.erase(0, n);
    return out;
}

// WaitEnd never fails outright. Everything buffered or read until the end or the deadline is
// handed back, and the result says only how the wait finished.
TestClient::End TestClient::WaitEnd(std::chrono::milliseconds timeout, std::string* bytes)
{
    auto deadline = Clock::now() + timeout;
    // Decoded bytes not yet taken by Recv come first, in order.
    std::string got = plain_;
    plain_.clear();
    End end = End::Open;
    while (fd_ >= 0) {
        char buf[65536];
        bool reset = false;
        int n = ReadSome(buf, sizeof(buf), deadline, &reset);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A time-out (-2) leaves the result Open; an error other than a reset is reported as Eof.
        if (n == 0)
            end = End::Eof;
        else if (n == -1)
            end = reset ? End::Reset : End::Eof;
        break;
    }
    if (kind_ == LegKind::Lookalike && ssl_ == nullptr) {
        // Unwrap whole records; bytes of a record cut short are dropped.
        raw_ += got;
        got.clear();
        while (raw_.size() >= 9) {
            size_t len = (static_cast<uint8_t>(raw_[3]) << 8) | static_cast<uint8_t>(raw_[4]);
            // Records decode as in Recv, but the type is not checked, and a short or malformed
            // record stops the decoding instead of failing.
            uint32_t pad = static_cast<uint8_t>(raw_[5]);
            if (raw_.size() < 5 + len || len < 5 + pad)
                break;
            got.append(raw_, 9 + pad, len - 4 - pad);
            raw_.erase(0, 5 + len);
        }
    }
    if (bytes != nullptr)
        *bytes = got;
    return end;
}

}  // namespace curalis::testing::gateway::test
