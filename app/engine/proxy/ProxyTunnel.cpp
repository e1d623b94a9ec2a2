/*
 * Opens HTTP CONNECT tunnels through a proxy over plain POSIX sockets. openTunnel connects with
 * connectTo, sends each CONNECT with sendAll, reads the answer head with readHead and takes its
 * code from statusOf. On a 407 it picks a scheme with chooseScheme and builds the
 * Proxy-Authorization value through the proxyauth helpers. When keepAfter has drained the error
 * body, the same connection carries the next round. Every wait is a poll bounded by a deadline set
 * once per connect or per answer, and connectProxyRelayTunnel turns the fixed-size record into a
 * TunnelRequest before calling openTunnel.
 */
#include "proxy/ProxyTunnel.h"

#include "proxy/auth/ProxyAuth.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace curalis::proxy {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on an answer head; a proxy that sends more than this without a blank line fails the
// round.
constexpr size_t kMaxHead = 16 * 1024;
// Largest error body keepAfter will read to keep a connection; a longer one makes it give the
// connection up.
constexpr size_t kMaxDiscardedBody = 64 * 1024;

// Clamped to 0 because a negative poll timeout would wait without limit; at 0 poll returns at once
// and the caller fails.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sets the descriptor to -1 after closing, so a second call on the same variable does nothing.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Connects to host:port (every address getaddrinfo gives, in order) within
// the time limit; -1 on failure.
int connectTo(const std::string& host, int port, std::chrono::milliseconds timeout)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // An empty host or a port outside 1..65535 fails before any name lookup.
    if (host.empty() || port < 1 || port > 65535
        || ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
        return -1;
    // One deadline covers every address, so a slow first address leaves less time for the ones
    // after it.
    const auto deadline = Clock::now() + timeout;
    int fd = -1;
    // The loop ends at the first address whose connect succeeds, because fd then stays
    // non-negative.
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        // Non-blocking so that connect returns EINPROGRESS and the wait can be bounded by poll
        // instead of the system's own connect timeout.
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            bool ok = false;
            if (errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                // Writability alone does not mean success; SO_ERROR holds the outcome of the
                // pending connect and is 0 only when it succeeded.
                ok = ::poll(&p, 1, remainingMs(deadline)) == 1
                     && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            // A failed address closes its socket and leaves fd at -1, which lets the loop try the
            // next address.
            if (!ok)
                closeFd(fd);
        }
    }
    ::freeaddrinfo(list);
    if (fd >= 0) {
        // The caller gets an ordinary blocking socket.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1)
            return false;
        // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE, and MSG_DONTWAIT keeps the send
        // from blocking past the deadline after poll said the socket was writable.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads an answer head up to and including its blank line and not one byte
// further: bytes are peeked first and only the head's share is consumed.
std::optional<std::string> readHead(int fd, Clock::time_point deadline)
{
    std::string head;
    char buf[2048];
    while (head.size() < kMaxHead) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1)
            return std::nullopt;
        // Peeking leaves the bytes queued, and never more than the room left under kMaxHead is
        // looked at.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxHead - head.size()), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return std::nullopt;
        std::string seen = head + std::string(buf, static_cast<size_t>(n));
        // The search restarts three bytes back so a terminator split across reads is found: a head
        // ending in "\r\n\r" followed by a peeked "\n" matches from size-3.
        size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        size_t end = seen.find("\r\n\r\n", from);
        // Example: head holds 10 bytes, 20 are peeked and the terminator starts at index 14 of
        // seen, so take = 14+4-10 = 8 and the other 12 bytes stay in the socket.
        size_t take = end == std::string::npos ? static_cast<size_t>(n) : end + 4 - head.size();
        ssize_t got = ::recv(fd, buf, take, MSG_DONTWAIT);
        // A short read here means the queue no longer matches what was peeked, so the head is
        // given up rather than patched.
        if (got != static_cast<ssize_t>(take))
            return std::nullopt;
        head.append(buf, take);
        if (end != std::string::npos)
            return head;
    }
    return std::nullopt;  // no end of head within the limit
}

// Matches a header name case-insensitively on lines after the status line; the first match wins,
// and leading spaces and tabs of the value are stripped but trailing ones kept.
std::optional<std::string> headerValue(const std::string& head, const char* name)
{
    size_t nameLen = std::strlen(name);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            break;
        // The length test keeps the ':' index inside the line, so a line shorter than the name
        // cannot match.
        if (end - start > nameLen && head[start + nameLen] == ':'
            && strncasecmp(head.c_str() + start, name, nameLen) == 0) {
            std::string v = head.substr(start + nameLen + 1, end - start - nameLen - 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
        pos = end;
    }
    return std::nullopt;
}

// Returns the three digits after the first space, or 0 when the head is not HTTP or they are not
// digits: "HTTP/1.1 407 Proxy..." has its space at 8 and gives 407.
int statusOf(const std::string& head)
{
    // "HTTP/1.x NNN reason"
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0)
        return 0;
    size_t sp = head.find(' ');
    if (sp == std::string::npos || sp + 4 > head.size())
        return 0;
    int status = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (head[i] < '0' || head[i] > '9')
            return 0;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

// Whether the proxy keeps the connection after this (non-200) answer; if so
// the answer's body is read and dropped so the next request starts clean.
bool keepAfter(int fd, const std::string& head, Clock::time_point deadline)
{
    // Proxy-Connection takes precedence over Connection; "close" in either ends reuse, and with
    // neither header an HTTP/1.0 answer closes while 1.1 keeps.
    auto connection = headerValue(head, "Proxy-Connection");
    if (!connection)
        connection = headerValue(head, "Connection");
    bool http10 = head.compare(0, 8, "HTTP/1.0") == 0;
    if (connection ? strcasecmp(connection->c_str(), "close") == 0 : http10)
        return false;
    if (headerValue(head, "Transfer-Encoding"))
        return false;  // chunked error pages: simpler to start over
    auto length = headerValue(head, "Content-Length");
    // Without a length the end of the body cannot be found, so the connection is not kept.
    if (!length)
        return false;
    size_t left = std::strtoul(length->c_str(), nullptr, 10);
    if (left > kMaxDiscardedBody)
        return false;
    char buf[4096];
    while (left > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) != 1)
            return false;
        // Reads no more than the body's remaining bytes, so the next answer head stays unread in
        // the socket.
        ssize_t n = ::recv(fd, buf, std::min(left, sizeof buf), 0);
        if (n <= 0)
            return false;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// An IPv6 literal gets brackets, as "::1" and 443 give "[::1]:443"; a name or an already bracketed
// address is used as is.
std::string authority(const std::string& host, int port)
{
    bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

enum class Scheme { None, Basic, Digest, Ntlm };

// The strongest scheme the proxy offers: the password never travels in
// clear when Digest or NTLM is on the table.
Scheme chooseScheme(const std::vector<proxyauth::Challenge>& challenges, std::string& params)
{
    Scheme best = Scheme::None;
    // Ranks Digest 3, NTLM 2, Basic 1; the comparison is strict, so of two challenges with the
    // same scheme the first one's params are kept.
    auto rank = [](Scheme s) { return s == Scheme::Digest ? 3 : s == Scheme::Ntlm ? 2 : s == Scheme::Basic ? 1 : 0; };
    for (const auto& c : challenges) {
        Scheme s = strcasecmp(c.scheme.c_str(), "Digest") == 0 ? Scheme::Digest
                   : strcasecmp(c.scheme.c_str(), "NTLM") == 0 ? Scheme::Ntlm
                   : strcasecmp(c.scheme.c_str(), "Basic") == 0 ? Scheme::Basic
                                                                 : Scheme::None;
        if (rank(s) > rank(best)) {
            best = s;
            params = c.params;
        }
    }
    return best;
}

}  // namespace

// Exposes the file's connect routine to other code, with the same time limit and -1 on failure.
int connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout)
{
    return connectTo(host, port, timeout);
}

TunnelResult openTunnel(const TunnelRequest& request)
{
    TunnelResult result;
    const std::string target = authority(request.targetHost, request.targetPort);
    // Proxy-Connection: Keep-Alive asks the proxy to hold the connection open across the
    // authentication rounds.
    const std::string base = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target
                             + "\r\nProxy-Connection: Keep-Alive\r\n";
    int fd = -1;
    std::string authorization;
    std::string lastHead;
    Scheme scheme = Scheme::None;
    std::string ntlmChallengeParams;

    // Rounds: the plain request, then one answer per scheme (NTLM needs a
    // negotiate and an authenticate round on one connection).
    for (int round = 0; round < 4; ++round) {
        // fd is -1 in the first round and after a round whose connection could not be kept; then a
        // new connection is opened.
        if (fd < 0) {
            fd = connectTo(request.proxyHost, request.proxyPort, request.connectTimeout);
            if (fd < 0)
                break;
        }
        std::string message = base;
        if (!authorization.empty())
            message += "Proxy-Authorization: " + authorization + "\r\n";
        message += "\r\n";
        // Each round gets a fresh answerTimeout that covers both sending the request and reading
        // the head.
        const auto deadline = Clock::now() + request.answerTimeout;
        bool sent = sendAll(fd, message, deadline);
        // The request and the authorization are wiped right after sending, so a credential lasts
        // only for its own round.
        proxyauth::wipe(message);
        proxyauth::wipe(authorization);
        auto head = sent ? readHead(fd, deadline) : std::nullopt;
        if (!head) {
            // A proxy may close a kept connection between rounds: one fresh
            // connection is worth a try, a silent proxy is not.
            break;
        }
        lastHead = *head;
        // The status is stored every round, so a failure still reports the proxy's last answer.
        result.status = statusOf(lastHead);
        if (result.status == 200) {
            // The caller now owns the socket; returning here skips the closeFd at the end.
            result.fd = fd;
            return result;
        }
        // Only a 407 with a user name given leads to another round; any other status ends the
        // attempt with that status reported.
        if (result.status != 407 || request.user.empty())
            break;

        auto challenges = proxyauth::parseChallenges(lastHead);
        std::string params;
        // The scheme is chosen once, on the first 407: Basic and Digest answer right away, while
        // NTLM starts with its negotiate message.
        if (scheme == Scheme::None) {
            scheme = chooseScheme(challenges, params);
            if (scheme == Scheme::Basic)
                authorization = proxyauth::basicAuthorization(request.user, request.password);
            else if (scheme == Scheme::Digest)
                authorization = proxyauth::digestAuthorization(params, request.user, request.password, "CONNECT",
                                                               target)
                                    .value_or("");
            else if (scheme == Scheme::Ntlm)
                authorization = proxyauth::ntlmNegotiate();
        } else if (scheme == Scheme::Ntlm && ntlmChallengeParams.empty()) {
            // The second NTLM 407 carries the proxy's challenge; of several NTLM challenges with
            // params the last one is used.
            for (const auto& c : challenges)
                if (strcasecmp(c.scheme.c_str(), "NTLM") == 0 && !c.params.empty())
                    ntlmChallengeParams = c.params;
            if (!ntlmChallengeParams.empty())
                authorization = proxyauth::ntlmAuthenticate(ntlmChallengeParams, request.user, request.password)
                                    .value_or("");
        }
        if (authorization.empty())
            break;  // credentials refused, or nothing we can answer
        // When the connection can be kept, keepAfter has already read the 407 body, so the next
        // CONNECT starts on a clean stream.
        bool keep = keepAfter(fd, lastHead, deadline);
        if (!keep) {
            if (scheme == Scheme::Ntlm && !ntlmChallengeParams.empty())
                break;  // NTLM's answer is bound to the connection that asked
            // Closing here makes the next round reconnect at the top of the loop.
            closeFd(fd);
        }
    }
    // Reached only when no 200 came: the authorization is wiped and the socket closed, so
    // result.fd stays -1.
    proxyauth::wipe(authorization);
    closeFd(fd);
    return result;
}

void setRelayField(char (&field)[1024], const std::string& text)
{
    // Example: a 2000-byte text keeps its first 1023 bytes and the terminator lands at index 1023.
    size_t n = std::min(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

int connectProxyRelayTunnel(const ProxyRelayRequest* request, std::int32_t* status, int reserved)
{
    // Null pointers or a non-zero reserved value fail with -1 before *status is written.
    if (!request || !status || reserved != 0)
        return -1;
    // strnlen bounds each read to its field, so a field with no NUL yields all 1024 bytes.
    auto text = [](const char (&field)[1024]) { return std::string(field, strnlen(field, sizeof field)); };
    TunnelRequest r;
    r.proxyHost = text(request->proxyHost);
    r.proxyPort = request->proxyPort;
    r.user = text(request->proxyUser);
    r.password = text(request->proxyPassword);
    r.targetHost = text(request->targetHost);
    // Callers may hand the target as an address with a scheme
    // ("https://host"); the tunnel wants the host alone.
    if (auto scheme = r.targetHost.find("://"); scheme != std::string::npos) {
        std::string rest = r.targetHost.substr(scheme + 3);
        if (!rest.empty() && rest.front() == '[')
            rest = rest.substr(1, rest.find(']') == std::string::npos ? std::string::npos : rest.find(']') - 1);
        else
            rest = rest.substr(0, rest.find_first_of(":/?#"));
        r.targetHost = rest;
    }
    r.targetPort = request->targetPort;
    TunnelResult result = openTunnel(r);
    // The local copy of the password is wiped once the tunnel attempt is over.
    proxyauth::wipe(r.password);
    *status = result.status;
    return result.fd;
}

}  // namespace curalis::proxy
