#include "CSSLNet.h"

#include <cstdint>
#include <cstring>

namespace {

// The pad count is little-endian on the wire whatever the host order.
std::uint32_t readLe32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Reads one handshake record from sock: header (failure base-1), header check
// for `type` (base-2), body length at most 2048 (base-3), body (base-4).
// Every read gets what is left of the handshake's deadline. 0 when the
// record arrived.
template <typename Checker>
int readHandshakeRecord(CZKNetSocket& sock, const Checker& check, int type, int base,
                        const zkbasenet::Deadline& deadline)
{
    char header[5];
    if (sock.ReadExactWithin(header, 5, deadline) != 0) {
        return base - 1;
    }
    const int length = check(header, type);
    if (length < 0) {
        return base - 2;
    }
    if (length > CSSLNet::kHandshakeBodyLimit) {
        return base - 3;
    }
    char body[CSSLNet::kHandshakeBodyLimit];
    if (length > 0 && sock.ReadExactWithin(body, length, deadline) != 0) {
        return base - 4;
    }
    return 0;
}

}  // namespace

CSSLNet::CSSLNet() : sendBuffer_(new char[kSendBufferSize]()), socket_(new CZKNetSocket) {}

CSSLNet::~CSSLNet()
{
    delete socket_;
    delete[] sendBuffer_;
}

int CSSLNet::GetfdPtr()
{
    return socket_->Getfd();
}

// The caller's descriptor is only lent to the object while its handshake
// runs: a Close from another thread meanwhile shuts it down (ending the
// handshake) but leaves it open, and a failed handshake hands it back, so it
// is closed once, by the caller. A completed handshake makes it the
// object's. This holds for a descriptor the object held already too (kept
// by a failed Connect, which GetSocket names): the caller who hands it over
// closes it when the handshake fails, so the object lets go of it.
int CSSLNet::Setfd(int fd)
{
    const int held = socket_->Getfd();
    if (held == fd && handshakeFd_.load() == fd && fd >= 0) {
        return 0;
    }
    if (held >= 0 && held != fd) {
        // The library owns adopted descriptors: a new one replaces the old.
        socket_->Close();
    }
    handshakeFd_ = -1;
    dropReceived();
    socket_->Lendfd(fd);
    int r = clientHandshake();
    if (r == 0 && !socket_->Adoptfd(fd)) {
        r = -1;  // a Close came as the handshake ended
    }
    if (r != 0) {
        socket_->Releasefd();
        return r;
    }
    handshakeFd_ = fd;
    return 0;
}

int CSSLNet::Setfd(int*)
{
    return -1;
}

int CSSLNet::IsReadable(int sec, int usec)
{
    return isReadableWithin(zkbasenet::toMilliseconds(sec, usec));
}

int CSSLNet::isReadableWithin(long long timeoutMs)
{
    // What the reader holds counts until it is to be dropped.
    if (!discard_.load()) {
        const int pending = pending_.load();
        if (pending > 0) {
            return pending;
        }
        if (buffered_.load() > 0) {
            return 1;  // the next record has begun to arrive
        }
    }
    return socket_->IsReadableWithin(timeoutMs);
}

int CSSLNet::WriteExact(const char* buffer, int n)
{
    return writeRecords(buffer, n);
}

int CSSLNet::Write(const char* buffer, int n)
{
    return writeRecords(buffer, n);
}

int CSSLNet::WriteRaw(const char* buffer, int n)
{
    return writeRecords(buffer, n);
}

// Sends n bytes as records of at most 4096 payload bytes, up to
// kRecordsPerSend records per send: 0, or -10 when a record could not be sent.
int CSSLNet::writeRecords(const char* buffer, int n)
{
    if (n < 0) {
        return -10;
    }
    std::lock_guard lock(sendMutex_);
    // Each record's head and pad (9 + P bytes) in the send buffer's place,
    // its payload straight from the caller.
    unsigned char heads[kRecordsPerSend][9 + kMaxPad];
    iovec pieces[2 * kRecordsPerSend];
    for (int offset = 0; offset < n;) {
        int count = 0;
        for (int record = 0; record < kRecordsPerSend && offset < n; ++record) {
            const int d = n - offset < kMaxPayload ? n - offset : kMaxPayload;
            const int pad = (28 - d % 28) % 28;
            const int length = 4 + pad + d;
            unsigned char* out = heads[record];
            out[0] = LOOKALIKE_APPLICATION_DATA;
            out[1] = 3;
            out[2] = 1;
            out[3] = std::uint8_t(length >> 8);
            out[4] = std::uint8_t(length);
            out[5] = std::uint8_t(pad);
            out[6] = out[7] = out[8] = 0;
            std::memset(out + 9, 0, std::size_t(pad));
            pieces[count++] = iovec{out, std::size_t(9 + pad)};
            pieces[count++] = iovec{const_cast<char*>(buffer + offset), std::size_t(d)};
            offset += d;
        }
        if (socket_->WriteVector(pieces, count) != 0) {
            return -10;
        }
    }
    return 0;
}

// Called after the descriptor the bytes came from is closed or replaced:
// from then on no read reaches more of its bytes, so the reader, at its
// next call, drops what it holds of them all together (buffer and pending
// count) and starts on a record head.
void CSSLNet::dropReceived()
{
    discard_ = true;
}

bool CSSLNet::fill(int want, const zkbasenet::Deadline& deadline, bool* timedOut)
{
    if (inEnd_ - inStart_ >= want) {
        return true;
    }
    if (!in_) {
        in_ = std::make_unique<char[]>(kReceiveBufferSize);
    }
    if (inStart_ > 0) {
        std::memmove(in_.get(), in_.get() + inStart_, std::size_t(inEnd_ - inStart_));
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    while (inEnd_ < want) {
        // Take what is waiting; wait only when nothing is: the caller's
        // time left, or without one the record wait.
        int r = socket_->ReadNow(in_.get() + inEnd_, kReceiveBufferSize - inEnd_);
        if (r == -2) {
            const int ready =
                socket_->IsReadableWithin(deadline.bounded() ? deadline.left() : kRecordWaitSeconds * 1000LL);
            if (ready < 1) {
                *timedOut = ready == 0;
                return false;
            }
            r = socket_->Read(in_.get() + inEnd_, kReceiveBufferSize - inEnd_);
        }
        if (r <= 0) {
            return false;
        }
        inEnd_ += r;
        buffered_ = inEnd_ - inStart_;
    }
    return true;
}

int CSSLNet::Read(char* buffer, int n)
{
    bool timedOut = false;
    return readData(buffer, n, zkbasenet::Deadline::none(), &timedOut);
}

// One receive of payload from the current record (starting a new record when
// none is pending): the count; -101 record head not read, -102 pad not read,
// -103 not a well-formed data record, -1 no data. Waits end at the
// deadline (*timedOut then set); a head or pad not yet whole stays in the
// receive buffer for the next call.
int CSSLNet::readData(char* buffer, int n, const zkbasenet::Deadline& deadline, bool* timedOut)
{
    if (n <= 0 || !buffer) {
        return -1;
    }
    if (discard_.exchange(false)) {
        inStart_ = inEnd_ = 0;
        buffered_ = 0;
        pending_ = 0;
    }
    if (pending_.load() == 0) {
        if (!fill(9, deadline, timedOut)) {
            return -101;
        }
        const auto* head = reinterpret_cast<const unsigned char*>(in_.get() + inStart_);
        const int length = client_.is_appData(reinterpret_cast<const char*>(head));
        const std::uint32_t pad = readLe32(head + 5);
        // Lengths come from the peer: the pad must be one a writer makes and
        // the payload must fit what a record can carry.
        if (length < 0 || pad > std::uint32_t(kMaxPad) || std::uint32_t(length) < 4 + pad + 1 ||
            std::uint32_t(length) - 4 - pad > std::uint32_t(kMaxPayload)) {
            inStart_ += 9;
            buffered_ = inEnd_ - inStart_;
            return -103;
        }
        // Head and pad are taken together, so a record cut off inside
        // them starts again whole at the next call.
        if (!fill(9 + int(pad), deadline, timedOut)) {
            return -102;
        }
        inStart_ += 9 + int(pad);
        buffered_ = inEnd_ - inStart_;
        pending_ = length - 4 - int(pad);
    }
    if (inEnd_ == inStart_ && !fill(1, deadline, timedOut)) {
        return -1;
    }
    const int pending = pending_.load();
    int r = inEnd_ - inStart_;
    r = r < n ? r : n;
    r = r < pending ? r : pending;
    std::memcpy(buffer, in_.get() + inStart_, std::size_t(r));
    inStart_ += r;
    buffered_ = inEnd_ - inStart_;
    pending_ -= r;
    return r;
}

// Until n bytes, the whole call within sec/usec (records that stop halfway
// included): -1 the time ran out, -2 a read failed; 0.
int CSSLNet::ReadExact(char* buffer, int n, int sec, int usec)
{
    const zkbasenet::Deadline deadline(zkbasenet::toMilliseconds(sec, usec));
    int got = 0;
    while (got < n) {
        if (isReadableWithin(deadline.left()) < 1) {
            return -1;
        }
        bool timedOut = false;
        const int r = readData(buffer + got, n - got, deadline, &timedOut);
        if (r < 1) {
            return timedOut ? -1 : -2;
        }
        got += r;
    }
    return 0;
}

// Accepts one connection and runs the server handshake on it: the new
// descriptor, or -1 (a descriptor whose handshake failed is closed). While
// the handshake runs the descriptor is lent to accepting_: a Close from
// another thread shuts it down, which ends the handshake, and Accept then
// closes it itself.
int CSSLNet::Accept(int sec, int usec)
{
    const int fd = socket_->Accept(sec, usec);
    if (fd == -1) {
        return -1;
    }
    accepting_.Lendfd(fd);
    const int r = serverHandshake();
    accepting_.Releasefd();
    if (r != 0) {
        closesocket(fd);
        return -1;
    }
    return fd;
}

int CSSLNet::Listen(int port, const char* address)
{
    return socket_->Listen(port, address);
}

int CSSLNet::ListenIPv6(int port, const char* address)
{
    return socket_->ListenIPv6(port, address);
}

// Connects to ip (this transport resolves no names) and runs the client
// handshake: 0; -2000 the connect failed, -3000 no address given, -1000 the
// handshake failed (the descriptor stays open for Close).
int CSSLNet::Connect(const char* host, int port, const char* ip, int sec, int usec)
{
    handshakeFd_ = -1;
    socket_->Close();
    dropReceived();
    const bool haveIp = ip && *ip && std::strcmp(ip, "0.0.0.0") != 0 && std::strcmp(ip, "::") != 0;
    if (haveIp) {
        if (socket_->Connect(ip, port, sec, usec) != 0) {
            return -2000;
        }
    } else {
        char resolved[128] = {0};
        if (translateDnsToIP(host, resolved, sizeof resolved, nullptr, 0) < 0) {
            return -1;
        }
        if (socket_->Connect(resolved, port, sec, usec) != 0) {
            return -3000;
        }
    }
    if (clientHandshake() != 0) {
        return -1000;
    }
    handshakeFd_ = socket_->Getfd();
    return 0;
}

int CSSLNet::SetTcpNoDelayMode()
{
    return socket_->SetTcpNoDealyMode();
}

int CSSLNet::Close()
{
    handshakeFd_ = -1;
    const int r = socket_->Close();
    dropReceived();
    return r;
}

int CSSLNet::CloseAccept()
{
    const int r = socket_->CloseAccept();
    accepting_.Close();
    return r;
}

int CSSLNet::translateDnsToIP(const char*, char*, int, char*, int)
{
    return 0;
}

// Client side of the canned handshake: hello out, three server records in,
// answer out, four server records in. 0, -1 when the server stays silent
// for 20 s, or the step code of the record that failed (-11 .. -74).
int CSSLNet::clientHandshake()
{
    auto check = [this](const char* header, int type) { return client_.is_sslData(header, type); };
    // A peer silent for a wait's 20 s ends it, and so does the whole
    // handshake's 60 s one that keeps sending a byte now and then.
    const zkbasenet::Deadline deadline = handshakeDeadline();
    client_.makeClientHello();
    // A failed send shows as a failed read below.
    socket_->WriteExact(client_.GetSendBuffer(), client_.GetSendBufferLength());
    if (socket_->IsReadableWithin(deadline.left()) < 1) {
        return -1;
    }
    for (int base : {-10, -20, -30}) {
        if (const int r = readHandshakeRecord(*socket_, check, LOOKALIKE_HANDSHAKE, base, deadline)) {
            return r;
        }
    }
    client_.makeClientAns();
    socket_->WriteExact(client_.GetSendBuffer(), client_.GetSendBufferLength());
    const struct {
        int type;
        int base;
    } answer[] = {{LOOKALIKE_CHANGE_CIPHER_SPEC, -40},
                  {LOOKALIKE_HANDSHAKE, -50},
                  {LOOKALIKE_APPLICATION_DATA, -60},
                  {LOOKALIKE_APPLICATION_DATA, -70}};
    for (const auto& step : answer) {
        if (const int r = readHandshakeRecord(*socket_, check, step.type, step.base, deadline)) {
            return r;
        }
    }
    return 0;
}

// Server side on the accepted descriptor accepting_ holds (which stays open
// either way), with the client side's limits: 0; -11 .. -14 client hello,
// -5 server hello not sent, -61 .. -84 the client answer's records, -9
// server answer not sent.
int CSSLNet::serverHandshake()
{
    CZKNetSocket& sock = accepting_;
    PD4SSL server;
    auto check = [&server](const char* header, int type) { return server.is_sslData(header, type); };
    const zkbasenet::Deadline deadline = handshakeDeadline();
    int result = readHandshakeRecord(sock, check, LOOKALIKE_HANDSHAKE, -10, deadline);
    if (result == 0) {
        server.makeServerHello();
        if (sock.WriteExact(server.GetSendBuffer(), server.GetSendBufferLength()) != 0) {
            result = -5;
        }
    }
    const struct {
        int type;
        int base;
    } answer[] = {{LOOKALIKE_HANDSHAKE, -60}, {LOOKALIKE_CHANGE_CIPHER_SPEC, -70}, {LOOKALIKE_HANDSHAKE, -80}};
    for (const auto& step : answer) {
        if (result == 0) {
            result = readHandshakeRecord(sock, check, step.type, step.base, deadline);
        }
    }
    if (result == 0) {
        server.makeServerAns();
        if (sock.WriteExact(server.GetSendBuffer(), server.GetSendBufferLength()) != 0) {
            result = -9;
        }
    }
    return result;
}
