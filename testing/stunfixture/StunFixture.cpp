/*
 * A scripted STUN-over-TCP server running on its own thread. The constructor binds four listeners,
 * one for each address and port pair, and starts run(), which polls a wake pipe, the listeners and
 * the accepted connections, cuts the incoming bytes into whole messages and passes each one to
 * handle(). handle() records the listener and CHANGE-REQUEST flags under mutex_ for requests(),
 * then follows script_ to stay silent, refuse, or build a reply with answer() and send it. The
 * destructor writes to the wake pipe, joins the thread and then closes every descriptor.
 */
#include "StunFixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace curalis::testing {

namespace {
// Written into every answer header and XORed into XOR-MAPPED-ADDRESS values.
constexpr uint32_t kCookie = 0x2112A442;

// Network (big-endian) order, high byte first: 0x802B becomes the bytes 80 2B.
void put16(std::vector<unsigned char>& out, uint16_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put32(std::vector<unsigned char>& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

// An IPv4 address attribute: reserved, family 1, port, address; XORed with
// the cookie for XOR-MAPPED-ADDRESS.
void putAddress(std::vector<unsigned char>& out, uint16_t type, const std::string& ip, int port, bool xored)
{
    // The address is converted to host order so that the XOR and put32 work on its numeric value.
    in_addr addr{};
    inet_pton(AF_INET, ip.c_str(), &addr);
    uint32_t host = ntohl(addr.s_addr);
    uint16_t p = static_cast<uint16_t>(port);
    if (xored) {
        host ^= kCookie;
        // The port is XORed with the cookie's upper 16 bits: port 40000 (0x9C40) XOR 0x2112 gives
        // 0xBD52.
        p ^= static_cast<uint16_t>(kCookie >> 16);
    }
    put16(out, type);
    // The value is always 8 bytes: a reserved byte, a family byte, a 2-byte port and a 4-byte
    // address.
    put16(out, 8);
    out.push_back(0);
    out.push_back(1);
    put16(out, p);
    put32(out, host);
}

// An XOR-MAPPED-ADDRESS whose value does not hold an address of its family,
// padded to four bytes.
void putBadAddress(std::vector<unsigned char>& out, StunScript::BadValue kind)
{
    // Each kind gives a value of 8, 6, 0 or 12 bytes. Length0 leaves the value empty, so the
    // attribute is only its 4-byte type and length.
    std::vector<unsigned char> value;
    switch (kind) {
    case StunScript::BadValue::Family3: value = {0, 3, 0x21, 0x13, 0x21, 0x12, 0xA4, 0x43}; break;
    case StunScript::BadValue::Length6: value = {0, 1, 0x21, 0x13, 0x21, 0x12}; break;
    case StunScript::BadValue::Length0: break;
    case StunScript::BadValue::Ipv4Long12: value = {0, 1, 0x21, 0x13, 0x21, 0x12, 0xA4, 0x43, 1, 2, 3, 4}; break;
    }
    put16(out, 0x0020);
    put16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    // The padding is worked out on the whole of out, so it pads this attribute only if out was
    // 4-byte aligned on entry, as the empty body in answer() is. The length field keeps the
    // unpadded size, for example 6 for Length6.
    while (out.size() % 4)
        out.push_back(0);
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE, and
// both an error and a zero-byte send give false.
bool sendAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string key(const std::string& ip, int port)
{
    return ip + ":" + std::to_string(port);
}
}  // namespace

StunFixture::StunFixture(std::string ip1, std::string ip2, int port1, int port2, StunScript script)
    : ip1_(std::move(ip1)), ip2_(std::move(ip2)), port1_(port1), port2_(port2), script_(std::move(script))
{
    // Listener order is ip1/port1, ip1/port2, ip2/port1, ip2/port2. Connection::listener indexes
    // into this order.
    for (const std::string& ip : {ip1_, ip2_}) {
        for (int port : {port1_, port2_}) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            // SO_REUSEADDR lets a new fixture bind ports whose earlier connections are still in
            // TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
            // On failure every listener opened so far is closed before the throw; the thread has
            // not started yet, so nothing else holds them.
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
                close(fd);
                for (auto& l : listeners_)
                    close(l.fd);
                throw std::runtime_error("stun fixture cannot listen on " + key(ip, port));
            }
            listeners_.push_back(Listener{fd, ip, port});
        }
    }
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // The thread starts last, so run() sees every listener and the wake pipe from its first pass.
    thread_ = std::thread([this] { run(); });
}

StunFixture::~StunFixture()
{
    // The byte is never read, so the pipe stays readable and keeps waking both run()'s poll and
    // the repeat loop in handle() until they return.
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    // The thread is joined before any close, so run() never polls or reads a descriptor that has
    // already been closed.
    thread_.join();
    for (auto& c : connections_)
        close(c.fd);
    for (auto& l : listeners_)
        close(l.fd);
    close(wake_[0]);
    close(wake_[1]);
}

std::vector<StunFixture::Request> StunFixture::requests()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while the thread keeps
    // appending.
    return requests_;
}

void StunFixture::run()
{
    for (;;) {
        // The poll set is rebuilt on every pass because connections_ changes. Its layout is the
        // wake pipe at 0, then the listeners, then the connections, and the index arithmetic below
        // depends on that layout.
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wake_[0], POLLIN, 0});
        for (auto& l : listeners_)
            fds.push_back(pollfd{l.fd, POLLIN, 0});
        for (auto& c : connections_)
            fds.push_back(pollfd{c.fd, POLLIN, 0});
        // An infinite timeout; a poll error such as an interrupt just starts the next pass.
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Any event on the wake pipe ends the thread, leaving the open connections for the
        // destructor to close.
        if (fds[0].revents)
            return;
        for (size_t i = 0; i < listeners_.size(); ++i) {
            if (!(fds[1 + i].revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(listeners_[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            // The peer's source address is what Observed mapping reports. A connection accepted
            // here is not yet in fds, so it is first polled on the next pass.
            connections_.push_back(Connection{fd, i, text, ntohs(peer.sin_port), {}});
        }
        const size_t base = 1 + listeners_.size();
        // The count comes from fds, not connections_, so connections accepted just above are not
        // matched against poll entries that do not exist for them.
        const size_t count = fds.size() - base;
        std::vector<size_t> closed;
        for (size_t i = 0; i < count; ++i) {
            if (!fds[base + i].revents)
                continue;
            Connection& c = connections_[i];
            unsigned char buffer[2048];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            // Zero (end of stream) and an error both close the connection. Closing is deferred so
            // that index i keeps matching fds for the rest of this pass.
            if (n <= 0) {
                closed.push_back(i);
                continue;
            }
            c.pending.insert(c.pending.end(), buffer, buffer + n);
            // Whole messages: 20-byte header, then the length it names.
            while (c.pending.size() >= 20) {
                // The header's bytes 2 and 3 give the body length without the header: 00 08 means
                // a 28-byte message. A partial message waits in pending for the next recv.
                const size_t length = 20 + ((size_t(c.pending[2]) << 8) | c.pending[3]);
                if (c.pending.size() < length)
                    break;
                std::vector<unsigned char> message(c.pending.begin(), c.pending.begin() + static_cast<long>(length));
                c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(length));
                // The message is copied out and removed from pending before handling, so pending
                // holds only the unread remainder.
                handle(c, message.data(), message.size());
            }
        }
        // Erasing in reverse keeps the lower indices still to be erased valid.
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            close(connections_[*it].fd);
            connections_.erase(connections_.begin() + static_cast<long>(*it));
        }
    }
}

void StunFixture::handle(Connection& connection, const unsigned char* message, size_t size)
{
    const Listener& listener = listeners_[connection.listener];
    // The message type comes from bytes 0 and 1; only 0x0001 (Binding request) is answered below.
    const uint16_t type = static_cast<uint16_t>((message[0] << 8) | message[1]);
    uint32_t changeFlags = 0;
    // Attributes: type, length, value padded to four bytes.
    for (size_t offset = 20; offset + 4 <= size;) {
        const uint16_t atype = static_cast<uint16_t>((message[offset] << 8) | message[offset + 1]);
        const size_t alen = (size_t(message[offset + 2]) << 8) | message[offset + 3];
        // An attribute that runs past the end stops the scan, keeping any flags already read.
        if (offset + 4 + alen > size)
            break;
        // CHANGE-REQUEST is read only when its value is exactly 4 bytes, as a big-endian word.
        if (atype == 0x0003 && alen == 4)
            changeFlags = (uint32_t(message[offset + 4]) << 24) | (uint32_t(message[offset + 5]) << 16) |
                          (uint32_t(message[offset + 6]) << 8) | message[offset + 7];
        // Skips the value padded to four bytes: a 5-byte value moves the offset by 4 + 8 = 12.
        offset += 4 + ((alen + 3) & ~size_t(3));
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Every message is recorded, including non-Binding ones and those sent to silent
        // listeners, before the code decides whether to answer.
        requests_.push_back(Request{key(listener.ip, listener.port), changeFlags});
    }
    if (type != 0x0001 || script_.silent.count(key(listener.ip, listener.port)))
        return;
    bool error = script_.errorsOnly;
    if (changeFlags & 0x6) {
        // Only both bits (0x6) select answerChangeIpAndPort; change-port alone (0x2) or change-IP
        // alone (0x4) both select answerChangePort.
        const bool both = (changeFlags & 0x6) == 0x6;
        const bool answered = both ? script_.answerChangeIpAndPort : script_.answerChangePort;
        // An unanswered change gets no reply at all unless refuseChange is set, in which case it
        // gets error 400 below.
        if (!answered && !script_.refuseChange)
            return;
        error = error || !answered;
    }
    const unsigned char* tid = message + 8;
    if (script_.foreignAnswerFirst || script_.foreignAnswersEveryMs > 0) {
        unsigned char other[12];
        // XOR with a nonzero mask changes every byte, so the foreign id never equals the request's
        // id.
        for (int i = 0; i < 12; ++i)
            other[i] = static_cast<unsigned char>(tid[i] ^ 0x5A);
        // A foreign answer that claims a different mapping.
        StunScript saved = script_;
        // script_ is briefly switched to a Constant mapping at another public address so answer()
        // builds a wrong mapping, and is then restored from the copy.
        script_.mapping = StunScript::Mapping::Constant;
        script_.publicIp = "192.0.2.250";
        auto bogus = answer(connection, other, type, false);
        script_ = saved;
        if (script_.foreignAnswersEveryMs <= 0) {
            sendAll(connection.fd, bogus.data(), bogus.size());
        } else {
            // Until the fixture stops, the connection ends or fills up.
            pollfd stop{wake_[0], POLLIN, 0};
            // The wake pipe serves as the timer here: a timeout (0) sends another foreign answer,
            // and a wake byte or a poll error ends the loop. MSG_DONTWAIT turns a full send buffer
            // into a short send, which stops the loop instead of blocking. run() serves nothing
            // while this loop runs.
            while (poll(&stop, 1, script_.foreignAnswersEveryMs) == 0) {
                if (send(connection.fd, bogus.data(), bogus.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(bogus.size()))
                    return;
            }
            return;
        }
    }
    auto reply = answer(connection, tid, type, error);
    // Every reply has at least its 20-byte header, so the split always happens, inside the header,
    // and the client must join the header across two reads.
    if (script_.splitAnswers && reply.size() > 10) {
        sendAll(connection.fd, reply.data(), 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(connection.fd, reply.data() + 10, reply.size() - 10);
    } else {
        sendAll(connection.fd, reply.data(), reply.size());
    }
}

std::vector<unsigned char> StunFixture::answer(const Connection& connection, const unsigned char* tid, uint16_t,
                                               bool errorResponse)
{
    const Listener& listener = listeners_[connection.listener];
    std::vector<unsigned char> body;
    if (errorResponse) {
        // ERROR-CODE 400: reserved, class 4, number 0, reason.
        const std::string reason = "Bad Request";
        put16(body, 0x0009);
        // "Bad Request" is 11 bytes, so the value length is 15; one zero byte pads the body to 20.
        put16(body, static_cast<uint16_t>(4 + reason.size()));
        body.push_back(0);
        body.push_back(0);
        body.push_back(4);
        body.push_back(0);
        body.insert(body.end(), reason.begin(), reason.end());
        while (body.size() % 4)
            body.push_back(0);
    } else {
        std::string mappedIp = connection.peerIp;
        int mappedPort = connection.peerPort;
        // Index 0 means the primary address or port and 1 means the other one; the mapping and
        // OTHER-ADDRESS below use these.
        const int ipIndex = listener.ip == ip1_ ? 0 : 1;
        const int portIndex = listener.port == port1_ ? 0 : 1;
        switch (script_.mapping) {
        case StunScript::Mapping::Observed: break;
        case StunScript::Mapping::Constant:
            mappedIp = script_.publicIp;
            mappedPort = script_.publicPort;
            break;
        case StunScript::Mapping::PerAddress:
            mappedIp = script_.publicIp;
            mappedPort = script_.publicPort + ipIndex;
            break;
        case StunScript::Mapping::PerAddressPort:
            mappedIp = script_.publicIp;
            // With publicPort 40000, ip2/port2 maps to 40003 and ip1/port2 to 40001. Under
            // PerAddress, ip2 maps to 40001 whatever the port.
            mappedPort = script_.publicPort + ipIndex * 2 + portIndex;
            break;
        }
        using Style = StunScript::MappedStyle;
        const Style style = script_.style;
        // None adds no attributes. Undecodable adds only the bad XOR-MAPPED-ADDRESS, with no
        // RESPONSE-ORIGIN or OTHER-ADDRESS.
        const bool mapped = style == Style::Both || style == Style::XorOnly || style == Style::PlainOnly;
        if (style == Style::Both || style == Style::PlainOnly)
            putAddress(body, 0x0001, mappedIp, mappedPort, false);
        if (style == Style::Both || style == Style::XorOnly)
            putAddress(body, 0x0020, mappedIp, mappedPort, true);
        if (style == Style::Undecodable)
            putBadAddress(body, script_.badValue);
        if (mapped || style == Style::ResponseOriginOnly)
            putAddress(body, 0x802B, listener.ip, listener.port, false);
        if (script_.otherAddress && mapped) {
            // Where a change of address and port would answer from.
            putAddress(body, 0x802C, ipIndex == 0 ? ip2_ : ip1_, portIndex == 0 ? port2_ : port1_, false);
        }
    }
    std::vector<unsigned char> out;
    // 0x0101 is a success response and 0x0111 an error response. The length counts only the body,
    // not the fixed 20-byte header.
    put16(out, errorResponse ? 0x0111 : 0x0101);
    put16(out, static_cast<uint16_t>(body.size()));
    put32(out, kCookie);
    // The transaction id is echoed so that the client can match the reply to its request.
    out.insert(out.end(), tid, tid + 12);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace curalis::testing
