#include "SSLNet.h"

#include "ErrorCodes.h"
#include "Log.h"
#include "Win32Compat.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint16_t bodyLength(const char* header)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(header[3]) << 8 | static_cast<unsigned char>(header[4]));
}

void buildHeader(char* out, int type, int length)
{
    out[0] = static_cast<char>(type);
    out[1] = 3;
    out[2] = 1;
    out[3] = static_cast<char>((length >> 8) & 0xff);
    out[4] = static_cast<char>(length & 0xff);
}

const char* flight(const unsigned char* bytes) { return reinterpret_cast<const char*>(bytes); }

} // namespace

// ------------------------------------------------------------- SSLClient

int SSLClient::makeClientHello()
{
    sendBuffer = flight(clientHello);
    sendLength = static_cast<int32_t>(clientHelloSize);
    return 0;
}

int SSLClient::makeClientAns()
{
    sendBuffer = flight(clientAns);
    sendLength = static_cast<int32_t>(clientAnsSize);
    return 0;
}

void SSLClient::SetSendDataLen(int length)
{
    buildHeader(dataHeader, 23, length);
    sendBuffer = dataHeader;
    sendLength = 5;
}

void SSLClient::setsslpacket(const char* record, int length)
{
    received = record;
    receivedLength = length;
}

int SSLClient::checkHead(int type) const
{
    if (static_cast<unsigned char>(received[0]) != type)
        return -10002;
    if (received[1] != 3 || received[2] != 1)
        return -10003;
    return 0;
}

int SSLClient::getssldatalen() const { return received ? bodyLength(received) : 0; }

int SSLClient::is_sslData(const char* header, int type)
{
    setsslpacket(header, 5);
    return checkHead(type) == 0 ? getssldatalen() : -1;
}

int SSLClient::is_serverHello(const char* record, int length)
{
    if (length < 5)
        return -10001;
    setsslpacket(record, length);
    return checkHead(22);
}

int SSLClient::is_serverAns(const char* record, int length)
{
    if (length < 5)
        return -10001;
    setsslpacket(record, length);
    return checkHead(20);
}

// ---------------------------------------------------------------- PD4SSL

int PD4SSL::makeServerHello()
{
    sendBuffer = flight(server_hello);
    sendLength = static_cast<int32_t>(server_helloSize);
    return 0;
}

int PD4SSL::makeServerAns()
{
    sendBuffer = flight(server_ans);
    sendLength = static_cast<int32_t>(server_ansSize);
    return 0;
}

void PD4SSL::SetSendDataLen(int length)
{
    buildHeader(dataHeader, 23, length);
    sendBuffer = dataHeader;
    sendLength = 5;
}

void PD4SSL::setsslpacket(const char* record, int length)
{
    received = record;
    receivedBody = record + 5;
    receivedLength = length;
}

int PD4SSL::getssldatalen() const { return received ? bodyLength(received) : 0; }

int PD4SSL::checkHead(int type) const
{
    if (!received || static_cast<unsigned char>(received[0]) != type)
        return -10002;
    return (received[1] == 3 || received[2] == 1) ? 0 : -10003;
}

int PD4SSL::is_sslData(const char* header, int type)
{
    setsslpacket(header, 5);
    return checkHead(type) == 0 ? getssldatalen() : -1;
}

int PD4SSL::is_clientHello()
{
    if (int rc = checkHead(22); rc != 0)
        return rc;
    const auto* b = reinterpret_cast<const unsigned char*>(receivedBody);
    if (b[0] != 1)
        return -10002;
    const int handshakeLength = b[1] << 16 | b[2] << 8 | b[3];
    return handshakeLength == receivedLength - 9 ? 0 : -10001;
}

int PD4SSL::is_clientKeyExchange()
{
    if (int rc = checkHead(22); rc != 0)
        return rc;
    return static_cast<unsigned char>(receivedBody[0]) == 16 ? 0 : -10002;
}

int PD4SSL::is_clientAns() { return is_clientKeyExchange(); }

// Feeds one whole client flight. A record too short to hold a handshake
// head (5 + 4 bytes) is refused before any body byte is read.
int PD4SSL::Do_ssl(const char* record, int length)
{
    if (!record || length < 5)
        return -10001;
    setsslpacket(record, length);
    if (step != PD4SSL_START && step != PD4SSL_HELLO)
        return -10000;
    if (length < 9)
        return -10001;
    if (step == PD4SSL_START) {
        if (int rc = is_clientHello(); rc != 0)
            return rc;
        step = PD4SSL_HELLO;
        return makeServerHello();
    }
    if (int rc = is_clientKeyExchange(); rc != 0)
        return rc;
    step = PD4SSL_ANSWER;
    return makeServerAns();
}

// ---------------------------------------------------------------- CSSLNet

CSSLNet::CSSLNet() : errorTexts_(TalmErrorNo::Getinstance()), socket_(new CZKNetSocket)
{
    logger = nullptr;
}

CSSLNet::~CSSLNet() { delete socket_; }

int CSSLNet::Setfd(int fd)
{
    dropReceived();
    socket_->Setfd(fd);
    return 0;
}

void CSSLNet::set_packet_total_size(_tagPacketTotalSize* sizes)
{
    if (!sizes)
        return;
    socket_->set_packet_send_size(&sizes->sendSize);
    socket_->set_packet_recv_size(&sizes->recvSize);
}

void CSSLNet::logError(const char* format, int code, const char* explanation)
{
    if (!logger)
        return;
    logger->Send(LOG_ERROR, format, code);
    if (explanation)
        logger->Send(LOG_ERROR, "====>> PD45 Explanation : [%s]", explanation);
}

// Reads one handshake record of `type` and drops its body; the header and
// the body each within the handshake's wait, as a whole, and within what is
// left of the whole handshake. Codes relative to `base`: header read
// -(base+1), header check -(base+2), body above 2048 -(base+3), body read
// -(base+4).
int CSSLNet::readRecord(CZKNetSocket& socket, bool lenient, int type, int base, const Pd45Deadline& whole)
{
    char header[5];
    if (socket.ReadExactMs(header, 5, whole.within(handshakeWait_ * 1000)) != 0)
        return -(base + 1);
    int length;
    if (lenient) {
        PD4SSL check;
        length = check.is_sslData(header, type);
    } else {
        length = client_.is_sslData(header, type);
    }
    if (length < 0)
        return -(base + 2);
    if (length > MaxHandshakeBody)
        return -(base + 3);
    char body[MaxHandshakeBody];
    if (length > 0 && socket.ReadExactMs(body, length, whole.within(handshakeWait_ * 1000)) != 0)
        return -(base + 4);
    return 0;
}

void CSSLNet::logHandshakeLimit(const Pd45Deadline& whole)
{
    if (logger && whole.passed())
        logger->Send(LOG_ERROR, "Result : DAZI handshake not done within its time limit");
}

// Every wait of the handshake (the first answer, each record's header and
// body) ends within handshakeWait_ seconds as a whole, so a peer that is
// slow over each flight gets through; the whole handshake ends at its
// ceiling (or the end of the call it serves), so a peer that hands over
// one record just before each wait would end does not hold it for all of
// its waits (1 + 2 x 7 here, 2 x 4 on the accepting side).
int CSSLNet::dossl_connect()
{
    const Pd45Deadline whole = handshakeDeadline();
    client_.makeClientHello();
    socket_->WriteExact(client_.GetSendBuffer(), client_.GetSendBufferLength());
    if (socket_->IsReadableMs(whole.within(handshakeWait_ * 1000)) <= 0) {
        logHandshakeLimit(whole);
        return -1;
    }
    for (int k = 1; k <= 3; ++k)
        if (int rc = readRecord(*socket_, false, 22, 10 * k, whole); rc != 0) {
            logHandshakeLimit(whole);
            return rc;
        }
    client_.makeClientAns();
    socket_->WriteExact(client_.GetSendBuffer(), client_.GetSendBufferLength());
    const int types[4] = {20, 22, 23, 23};
    for (int k = 0; k < 4; ++k)
        if (int rc = readRecord(*socket_, false, types[k], 40 + 10 * k, whole); rc != 0) {
            logHandshakeLimit(whole);
            return rc;
        }
    return 0;
}

int CSSLNet::dossl_accept(int fd)
{
    const Pd45Deadline whole = handshakeDeadline();
    CZKNetSocket socket;
    socket.Setfd(fd);
    if (int rc = readRecord(socket, true, 22, 10, whole); rc != 0) {
        logHandshakeLimit(whole);
        return rc;
    }
    PD4SSL server;
    server.makeServerHello();
    if (socket.WriteExact(server.GetSendBuffer(), server.GetSendBufferLength()) != 0)
        return -5;
    const int types[3] = {22, 20, 22};
    for (int k = 0; k < 3; ++k)
        if (int rc = readRecord(socket, true, types[k], 60 + 10 * k, whole); rc != 0) {
            logHandshakeLimit(whole);
            return rc;
        }
    server.makeServerAns();
    if (socket.WriteExact(server.GetSendBuffer(), server.GetSendBufferLength()) != 0)
        return -9;
    return 0;
}

int CSSLNet::Connect(const char* host, int port, char* ip, int seconds, int microseconds)
{
    dropReceived();
    if (pd45UsableIpText(ip)) {
        const int rc = socket_->Connect(ip, port, seconds, microseconds);
        if (rc != 0) {
            logError("Result : DAZI Connect fail : %d", rc, errorTexts_->GetP2PConnectError(rc));
            return -2000;
        }
    } else {
        char resolved[128] = {};
        if (translateDnsToIP(host, resolved, sizeof resolved - 1, nullptr, 0) < 0) {
            if (logger)
                logger->Send(LOG_ERROR, "Result : Translate (DNS -> IP) Fail");
            return -1;
        }
        const int rc = socket_->Connect(resolved, port, seconds, microseconds);
        if (rc != 0) {
            logError("Result : DNS Mode DAZI Connect fail :%d", rc, errorTexts_->GetP2PConnectError(rc));
            return -3000;
        }
    }
    const int rc = dossl_connect();
    if (rc != 0) {
        // The connection this call made goes with the failed handshake.
        Close();
        RErrorCode::GetInstance()->SetRErrorCode(31);
        logError("Result : DAZI Connect HANDSHAKE fail :%d", rc, errorTexts_->GetDAZIHandShakeError(rc));
        return -7000;
    }
    if (logger)
        logger->Send(LOG_STEP, "Result : DAZI CONNECT SUCCESS");
    return 0;
}

int CSSLNet::Connectex(const char* host, int port, char* ip, char* proxyHost, int proxyPort, char* proxyUser,
                       char* proxyPassword, int seconds, int microseconds)
{
    if (!pd45HasProxy(proxyHost, proxyPort)) {
        const int rc = Connect(host, port, ip, seconds, microseconds);
        if (rc < 0)
            RErrorCode::GetInstance()->AddRErrorCode(4000);
        return rc;
    }
    const int fd =
        pd45OpenProxyTunnel(host, port, ip, proxyHost, proxyPort, proxyUser, proxyPassword, seconds, microseconds,
                            callEnd());
    if (fd == 0) {
        RErrorCode::GetInstance()->SetRErrorCode(91);
        return -1;
    }
    Close();
    socket_->Setfd(fd);
    const int rc = dossl_connect();
    if (rc != 0) {
        Close();
        RErrorCode::GetInstance()->SetRErrorCode(3031);
        logError("ssl connect fail5 :%d", rc, nullptr);
        return -1000;
    }
    if (logger)
        logger->Send(LOG_INFO, "SSL CONNECT SUCCESS3");
    return 0;
}

void CSSLNet::logAccept(int rc)
{
    if (!logger)
        return;
    if (rc != 0) {
        logger->Send(LOG_ERROR, "====>> PD45 Error : %s ", errorTexts_->GetDAZIAcceptError(rc));
        logger->Send(LOG_ERROR, "DAZI accept fail :%d", rc);
    } else {
        logger->Send(LOG_INFO, "DAZI ACCEPT SUCCESS");
    }
}

int CSSLNet::AcceptRaw()
{
    acceptFlag = 1;
    return socket_->Accept(0, 0);
}

int CSSLNet::AcceptHandshake(int fd)
{
    const int rc = dossl_accept(fd);
    logAccept(rc);
    return rc;
}

int CSSLNet::Accept(int seconds, int microseconds)
{
    acceptFlag = 1;
    const int fd = socket_->Accept(seconds, microseconds);
    if (fd == -1)
        return -1;
    // The connector's handshake ends at once when the listener is closed
    // meanwhile (CloseAccept, Close shut the connection down), so whoever
    // closes need not wait out the connector's flights.
    bool closedFirst;
    {
        std::lock_guard<std::mutex> hold(checkingLock_);
        closedFirst = acceptClosed_;
        checkingFd_ = closedFirst ? -1 : fd;
    }
    const int rc = closedFirst ? -11 : dossl_accept(fd);
    {
        std::lock_guard<std::mutex> hold(checkingLock_);
        checkingFd_ = -1;
    }
    logAccept(rc);
    if (rc != 0) {
        closesocket(fd);
        acceptFlag = 0;
        return -1;
    }
    return fd;
}

int CSSLNet::Listen(int port, char* ip)
{
    {
        std::lock_guard<std::mutex> hold(checkingLock_);
        acceptClosed_ = false;
    }
    return socket_->Listen(port, ip);
}

int CSSLNet::ListenIPv6(int port, char* ip)
{
    {
        std::lock_guard<std::mutex> hold(checkingLock_);
        acceptClosed_ = false;
    }
    return socket_->ListenIPv6(port, ip);
}

void CSSLNet::CloseAccept()
{
    {
        std::lock_guard<std::mutex> hold(checkingLock_);
        acceptClosed_ = true;
        if (checkingFd_ >= 0)
            shutdown(checkingFd_, SHUT_RDWR);
    }
    socket_->CloseAccept();
}

// Sends the buffer as data records of at most MaxData bytes, up to
// RecordsPerSend records per send: each record's head and zero pad from
// here, its data straight from the caller. 0, or `failure` (the socket's
// code when 0) at the first failed send.
int CSSLNet::writeChunks(const char* buffer, int length, int failure)
{
    unsigned char heads[RecordsPerSend][9 + 27];
    iovec pieces[2 * RecordsPerSend];
    for (int done = 0; done < length;) {
        int count = 0;
        for (int record = 0; record < RecordsPerSend && done < length; ++record) {
            const int chunk = length - done < MaxData ? length - done : MaxData;
            const int pad = chunk % 28 == 0 ? 0 : 28 - chunk % 28;
            char* head = reinterpret_cast<char*>(heads[record]);
            buildHeader(head, 23, 4 + pad + chunk);
            const uint32_t padCount = static_cast<uint32_t>(pad);
            for (int i = 0; i < 4; ++i)
                head[5 + i] = static_cast<char>(padCount >> (8 * i));
            // The pad is zeros: receivers drop it, and no memory leaks onto the wire.
            std::memset(head + 9, 0, static_cast<size_t>(pad));
            pieces[count++] = iovec{head, static_cast<size_t>(9 + pad)};
            pieces[count++] = iovec{const_cast<char*>(buffer + done), static_cast<size_t>(chunk)};
            done += chunk;
        }
        const int rc = socket_->WriteVector(pieces, count);
        if (rc != 0)
            return failure ? failure : rc;
    }
    return 0;
}

int CSSLNet::Write(char* buffer, int length) { return writeChunks(buffer, length, -10); }

int CSSLNet::WriteExact(char* buffer, int length) { return writeChunks(buffer, length, 0); }

void CSSLNet::dropReceived()
{
    buffered_ = 0;
    discard_ = true;
}

bool CSSLNet::fill(int want, const Pd45Deadline& deadline, bool* timedOut)
{
    if (inEnd_ - inStart_ >= want)
        return true;
    if (!in_)
        in_ = std::make_unique<char[]>(ReceiveBufferSize);
    if (inStart_ > 0) {
        std::memmove(in_.get(), in_.get() + inStart_, static_cast<size_t>(inEnd_ - inStart_));
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    while (inEnd_ < want) {
        // Take what is waiting; wait only when nothing is: what is left of
        // the caller's time, or without one the record wait (9999 s).
        int n = socket_->ReadNow(in_.get() + inEnd_, ReceiveBufferSize - inEnd_);
        if (n == -2) {
            const int ready = socket_->IsReadableMs(deadline.bounded() ? deadline.left() : RecordWaitMs);
            if (ready <= 0) {
                *timedOut = ready == 0;
                return false;
            }
            n = socket_->Read(in_.get() + inEnd_, ReceiveBufferSize - inEnd_);
        }
        if (n <= 0)
            return false;
        inEnd_ += n;
        buffered_ = inEnd_ - inStart_;
    }
    return true;
}

int CSSLNet::Read(char* buffer, int capacity)
{
    bool timedOut = false;
    return readData(buffer, capacity, Pd45Deadline(-1), &timedOut);
}

// Delivers the current record's data, starting a record when none is open.
// Every length from the peer is bounded: a pad count of 0..27 and 1..4096
// data bytes, else -103. With a deadline every wait ends there (*timedOut
// then set); a head or pad not yet whole stays in the receive buffer for the
// next call.
int CSSLNet::readData(char* buffer, int capacity, const Pd45Deadline& deadline, bool* timedOut)
{
    if (capacity <= 0)
        return 0;
    if (discard_.exchange(false))
        inStart_ = inEnd_ = 0;
    if (remaining_.load(std::memory_order_relaxed) == 0) {
        if (!fill(9, deadline, timedOut))
            return -101;
        const char* head = in_.get() + inStart_;
        const int length = client_.is_appData(head);
        const uint32_t pad = static_cast<unsigned char>(head[5]) | static_cast<unsigned char>(head[6]) << 8 |
                             static_cast<unsigned char>(head[7]) << 16 |
                             static_cast<uint32_t>(static_cast<unsigned char>(head[8])) << 24;
        // The header and the pad count are checked before any arithmetic
        // on them: the peer sends 32 bits of pad count.
        const bool sane = length >= 0 && pad <= 27;
        const int data = sane ? length - 4 - static_cast<int>(pad) : 0;
        if (!sane || data < 1 || data > MaxData) {
            inStart_ += 9;
            buffered_ = inEnd_ - inStart_;
            return -103;
        }
        // Head and pad are taken together, so a record cut off inside them
        // starts again whole at the next call.
        if (!fill(9 + static_cast<int>(pad), deadline, timedOut))
            return -102;
        inStart_ += 9 + static_cast<int>(pad);
        buffered_ = inEnd_ - inStart_;
        remaining_.store(data, std::memory_order_relaxed);
    }
    if (inEnd_ == inStart_ && !fill(1, deadline, timedOut))
        return -1;
    int n = inEnd_ - inStart_;
    n = n < capacity ? n : capacity;
    const int32_t left = remaining_.load(std::memory_order_relaxed);
    n = n < left ? n : left;
    std::memcpy(buffer, in_.get() + inStart_, static_cast<size_t>(n));
    inStart_ += n;
    buffered_ = inEnd_ - inStart_;
    remaining_.store(left - n, std::memory_order_relaxed);
    return n;
}

// The time-out bounds the whole read, records that stop halfway included:
// -1 the time ran out, -2 a read failed; 0.
int CSSLNet::ReadExact(char* buffer, int length, int seconds, int microseconds)
{
    const Pd45Deadline deadline(pd45TimeoutMs(seconds, microseconds));
    int done = 0;
    while (done < length) {
        if (isReadableMs(deadline.left()) <= 0)
            return -1;
        bool timedOut = false;
        const int n = readData(buffer + done, length - done, deadline, &timedOut);
        if (n <= 0)
            return timedOut ? -1 : -2;
        done += n;
    }
    return 0;
}

int CSSLNet::IsReadable(int seconds, int microseconds) { return isReadableMs(pd45TimeoutMs(seconds, microseconds)); }

int CSSLNet::isReadableMs(int timeoutMs)
{
    if (const int32_t left = remaining_.load(std::memory_order_relaxed); left > 0)
        return left;
    if (buffered_.load() > 0)
        return 1; // the next record has begun to arrive
    return socket_->IsReadableMs(timeoutMs);
}
