/*
 * Connects through an HTTP proxy, either opening a CONNECT tunnel to a destination or sending one
 * GET/POST request and handing back its header and body, answering proxy or server authentication
 * challenges on the way. Both paths run a loop of tries under one deadline: build the request, add
 * an authorization line from AuthState, send it with sendAll, read the header with readHeader,
 * feed its authenticate lines to AuthState::take, pick a scheme with choose on the first
 * challenge, then drain or keep the body and decide whether to retry, reconnect or stop. AuthState
 * carries the CHttpAuth sequence, the offered schemes and the Digest values across the tries of
 * one call, and each path ends the sequence with TerminateAuthorizationHeader after its loop.
 * Diagnostics go through trace and PrintLog to an append-only file with Authorization values
 * redacted. The extern "C" entry points check text lengths, copy loose arguments into a record and
 * call the record-based function.
 */
#include "ProxyRelay.h"

#include "HttpAuth.h"
#include "ZKNetSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Size cap for the trace file: PrintLog stops appending once the file holds more than 4 << 20 =
// 4194304 bytes.
constexpr off_t kTraceMaxBytes = 4 << 20;
// Bound on the unterminated line left in readHeader's pending buffer; a longer line marks the
// response lost.
constexpr size_t kMaxLineBytes = 16384;
// Sent as the User-Agent header by both the CONNECT and the GET/POST requests.
const char* const kUserAgent = "Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko";

// Milliseconds left before the deadline, floored at 0: a deadline 250 ms ahead gives 250, one 10
// ms past gives 0 instead of a negative wait. The request loops stop on 0 and every poll wait is
// capped by it.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A null text counts as having no line break, so null fields pass this check.
bool hasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n"); }

// Compares only strlen(prefix) bytes, ignoring case; a text shorter than the prefix fails at its
// terminating NUL.
bool startsWithNoCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Only spaces and tabs are stripped; an all-blank text gives an empty string, e.g. " \tBasic x "
// becomes "Basic x".
std::string trim(std::string s)
{
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Authorization values never reach the trace.
std::string redact(const std::string& text)
{
    std::string out;
    size_t start = 0;
    // The "<=" also visits the empty segment after a final '\n', and '\n' is put back only between
    // segments, so the output keeps the input's line breaks exactly: "a\n" yields "a\n".
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (startsWithNoCase(line, "Proxy-Authorization:") || startsWithNoCase(line, "Authorization:")) {
            // A trailing '\r' is kept so CRLF lines stay CRLF: "Authorization: Basic abc\r"
            // becomes "Authorization: [redacted]\r".
            const bool cr = !line.empty() && line.back() == '\r';
            line = line.substr(0, line.find(':') + 1) + " [redacted]" + (cr ? "\r" : "");
        }
        out += line;
        if (end < text.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...)
{
    // vsnprintf cuts the formatted text to 10239 characters plus the terminator before it is
    // logged.
    char line[10240];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    PrintLog(line);
}

// Passes raw request and response bytes unformatted, so a '%' in them is never read as a
// directive.
void traceText(const std::string& text) { PrintLog(text.c_str()); }

// Moves a descriptor off 0: 0 means failure to the tunnel's callers.
int notZero(int fd)
{
    // Negative results pass through unchanged; only descriptor 0 is moved.
    if (fd != 0)
        return fd;
    // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor of 3 or more; if it fails, -1 comes
    // back and the caller treats it as a socket failure.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool sendAll(int fd, const std::string& data, int& lastResult)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a send on a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // The last send result is kept for the caller's trace, also on the failing step.
        lastResult = static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes sent or any error other than EINTR ends the loop with false.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens an IPv4 socket bound to any local address and connects it to the
// proxy within timeoutMs. -1 after logging the failing step.
int connectProxy(const char* host, unsigned port, int timeoutMs)
{
    // A port past 65535 would wrap to another one.
    if (port < 1 || port > 65535) {
        trace("Proxy port out of range:%u", port);
        return -1;
    }
    // Passing the new socket through notZero keeps 0 free as this file's failure value.
    int fd = notZero(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        trace("Socket Create Fail");
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The zeroed address binds to any local address and lets the kernel pick the port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        trace("Socket Bind Fail");
        close(fd);
        return -1;
    }
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(port));
    // The host is first tried as a dotted IPv4 literal; only when that fails is it resolved,
    // restricted to IPv4, taking the first result.
    if (inet_pton(AF_INET, host, &proxy.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        const int rc = getaddrinfo(host, service.c_str(), &hints, &list);
        if (rc != 0 || !list) {
            trace("getaddrinfo fail:address=%s, (%d)", host, rc);
            close(fd);
            return -1;
        }
        proxy.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    bool ok = false;
    // Non-blocking mode bounds the connect by timeoutMs; if it can't be set, ok stays false and
    // the socket is closed.
    if (CZKNetSocket::SetSocketOptNonBlockingMode(fd) == 0) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS && pd45PollFor(fd, POLLOUT, timeoutMs) > 0) {
            int pending = 0;
            socklen_t length = sizeof pending;
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
        }
        // The socket goes back to blocking mode before it is returned; each later receive waits
        // behind a poll.
        ok = ok && CZKNetSocket::SetSocketOptBlockingMode(fd) == 0;
    }
    if (!ok) {
        trace("socket connect fail:address=%s,port=%d", host, static_cast<int>(port));
        close(fd);
        return -1;
    }
    return fd;
}

// One response header, parsed within bounds.
struct Response {
    // Status stays -1 until a first line carries a code of 0 to 999.
    int status = -1;
    bool gotStatus = false;
    // Set once the empty line ending the header has been read.
    bool complete = false;
    // Set when the connection ended, a wait timed out or a limit was passed; the socket is no
    // longer used.
    bool lost = false;
    // -1 when the header had no Content-Length or its value was not a non-negative number.
    long long contentLength = -1;
    bool transferCoded = false;  // a Transfer-Encoding line: the body's end is not its length
    bool keepAlive = false;
    std::string header;     // every header byte received, for the final trace
    std::string location;
    std::vector<std::string> authenticate;   // values of *-Authenticate lines
};

void handleLine(Response& r, const std::string& line)
{
    // The first line is the status line: "HTTP/1.0 407 Proxy Authentication Required" gives 407; a
    // line without a space leaves status at -1.
    if (!r.gotStatus) {
        r.gotStatus = true;
        trace("%s", line.c_str());
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            const char* digits = line.c_str() + space + 1;
            char* end = nullptr;
            const long code = std::strtol(digits, &end, 10);
            if (end != digits && code >= 0 && code < 1000)
                r.status = static_cast<int>(code);
        }
        return;
    }
    const size_t colon = line.find(':');
    // Lines without a colon are skipped; header names are compared ignoring case.
    if (colon == std::string::npos)
        return;
    const std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "WWW-Authenticate") == 0 || strcasecmp(name.c_str(), "Proxy-Authenticate") == 0) {
        trace("%s", line.c_str());
        // Each authenticate line adds one value, so several offered schemes all reach
        // AuthState::take.
        r.authenticate.push_back(value);
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        trace("%s", line.c_str());
        char* end = nullptr;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        // A negative or non-numeric value is ignored; a later valid Content-Length line replaces
        // an earlier one.
        if (end != value.c_str() && n >= 0)
            r.contentLength = n;
    } else if (strcasecmp(name.c_str(), "Connection") == 0 || strcasecmp(name.c_str(), "Proxy-Connection") == 0) {
        trace("%s", line.c_str());
        // Only a value of exactly "keep-alive" counts, and once set the flag is not cleared by a
        // later line.
        if (strcasecmp(value.c_str(), "keep-alive") == 0)
            r.keepAlive = true;
    } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        trace("%s", line.c_str());
        r.transferCoded = true;
    } else if (strcasecmp(name.c_str(), "Location") == 0) {
        r.location = value;
    }
}

// Whether the connection can carry another request after this answer's
// body: only when the body's end is known from its length. Without one
// (and this HTTP/1.0 client is never owed a chunked body) the body runs to
// the end of the connection, and whatever follows on it is no answer of
// its own.
bool bodyEndKnown(const Response& r) { return r.contentLength >= 0 && !r.transferCoded; }

// Reads one response header. Only header bytes are taken from the socket
// (peeked first): bytes after the empty line belong to the caller, which
// for a tunnel are the destination's first bytes.
Response readHeader(int fd, Clock::time_point deadline)
{
    Response r;
    std::string pending;
    for (;;) {
        // Each wait lasts at most kProxyHeaderWaitMs and never past the deadline; a timeout gives
        // n = -1 below and so marks the response lost.
        const int wait = std::min(kProxyHeaderWaitMs, remainingMs(deadline));
        const int ready = pd45PollFor(fd, POLLIN, wait);
        trace("SetTimeOut()Return Value=%d", ready);
        char buffer[8192];
        ssize_t n = ready > 0 ? recv(fd, buffer, sizeof buffer, MSG_PEEK) : -1;
        if (n > 0) {
            // Take up to the end of the header at most.
            const size_t tailLength = std::min<size_t>(3, r.header.size());
            const std::string seen =
                r.header.substr(r.header.size() - tailLength) + std::string(buffer, static_cast<size_t>(n));
            const size_t end = seen.find("\r\n\r\n");
            size_t take = static_cast<size_t>(n);
            if (end != std::string::npos)
                take = end + 4 - tailLength;
            n = recv(fd, buffer, take, 0);
        }
        if (n <= 0) {
            trace("Socket Receive Error,Return Code=%d,Socket Handle=%d", static_cast<int>(n), fd);
            r.lost = true;
            return r;
        }
        trace("First Read Length=%d", static_cast<int>(n));
        // header keeps every byte for the trace and the caller; pending keeps only the text not
        // yet split into lines.
        r.header.append(buffer, static_cast<size_t>(n));
        pending.append(buffer, static_cast<size_t>(n));
        if (r.header.size() > kProxyMaxHeaderBytes) {
            trace("Response header too long");
            r.lost = true;
            return r;
        }
        size_t lineEnd;
        // Lines end only at CRLF. The empty line ends the header, and since reading stopped right
        // after it nothing past it is in pending.
        while ((lineEnd = pending.find("\r\n")) != std::string::npos) {
            const std::string line = pending.substr(0, lineEnd);
            pending.erase(0, lineEnd + 2);
            if (line.empty()) {
                r.complete = true;
                return r;
            }
            handleLine(r, line);
        }
        // Only the partial line left after splitting is measured here; the whole header is bounded
        // above.
        if (pending.size() > kMaxLineBytes) {
            trace("Response line too long");
            r.lost = true;
            return r;
        }
    }
}

// Reads and drops (or keeps) up to `length` body bytes. False when the
// connection ended or stalled first.
bool readBody(int fd, long long length, Clock::time_point deadline, std::string* keep)
{
    // A length of zero or less returns true at once without touching the socket.
    while (length > 0) {
        const int ready = pd45PollFor(fd, POLLIN, std::min(kProxyBodyWaitMs, remainingMs(deadline)));
        trace("SetTimeOut()Return Value=%d", ready);
        char buffer[8192];
        // Each read asks for at most min(length, 8192) bytes, so bytes past the body are never
        // consumed; a timed-out poll counts as a failure.
        const ssize_t n = ready > 0 ? recv(fd, buffer, static_cast<size_t>(std::min<long long>(length, sizeof buffer)), 0) : -1;
        if (n <= 0)
            return false;
        trace("Body Read Length=%d", static_cast<int>(n));
        // With keep null the bytes are dropped, which is how an unwanted body is drained off the
        // connection.
        if (keep)
            keep->append(buffer, static_cast<size_t>(n));
        length -= n;
    }
    return true;
}

std::string hostForRequest(const char* host)
{
    // IPv6 literals are bracketed in a request ("[::1]:443").
    return std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
}

// The method list (offered names, each NUL-terminated, ending with an empty
// name) for ValidateAuthenticationMethods, and back.
std::vector<char> packMethods(const std::vector<std::string>& methods)
{
    // Example: {"NTLM", "Basic"} packs to "NTLM\0Basic\0\0"; an empty list packs to a single NUL.
    std::vector<char> list;
    for (const auto& m : methods)
        list.insert(list.end(), m.c_str(), m.c_str() + m.size() + 1);
    list.push_back('\0');
    return list;
}

std::vector<std::string> unpackMethods(const std::vector<char>& list)
{
    std::vector<std::string> methods;
    // Reads names until the first empty one, so the list must end with an empty name, as
    // packMethods makes it.
    for (const char* p = list.data(); *p; p += std::strlen(p) + 1)
        methods.emplace_back(p);
    return methods;
}

// Authentication state of one call, shared by the tunnel and the request.
struct AuthState {
    CHttpAuth auth;
    // Order of schemes handed to ValidateAuthenticationMethods together with the offered list.
    char preference[32] = "NTLM,DIGEST,BASIC";
    // Schemes from the latest challenge; the front one is the scheme addLine uses and chosenBasic
    // tests.
    std::vector<std::string> methods;
    // challenge is the text after the scheme on the line answering a running sequence; realm,
    // nonce and qop come from the latest Digest line.
    std::string challenge, realm, nonce, qop;

    // Takes the authenticate lines of a response: the NTLM challenge while
    // a sequence runs, else the offered schemes (Digest values parsed).
    void take(const Response& r)
    {
        // The list is replaced only when this response carries an authenticate line outside a
        // sequence; a response with none keeps the earlier list.
        bool fresh = false;
        for (const std::string& value : r.authenticate) {
            const size_t space = value.find(' ');
            // The scheme is the text before the first space; a value without a space is all
            // scheme, with an empty challenge.
            const std::string scheme = value.substr(0, space);
            if (auth.IsInAuthorizationSequence()) {
                // Only the scheme the exchange started with answers it; a
                // proxy may list others beside it (NTLM and Basic).
                if (!methods.empty() && strcasecmp(scheme.c_str(), methods.front().c_str()) == 0)
                    challenge = space == std::string::npos ? std::string() : trim(value.substr(space + 1));
                continue;
            }
            if (!fresh) {
                methods.clear();
                fresh = true;
            }
            methods.push_back(scheme);
            if (strncasecmp(scheme.c_str(), "Digest", 6) == 0) {
                char buf[8192];
                // Each Digest value is cut to 8191 characters by the buffer.
                GetParseValue(value.c_str(), "realm=", buf, sizeof buf);
                realm = buf;
                GetParseValue(value.c_str(), "nonce=", buf, sizeof buf);
                nonce = buf;
                GetParseValue(value.c_str(), "qop=", buf, sizeof buf);
                qop = buf;
            }
        }
    }

    bool choose()
    {
        // If validation fails, methods keeps the offered list unchanged.
        std::vector<char> list = packMethods(methods);
        if (!auth.ValidateAuthenticationMethods(list.data(), preference))
            return false;
        methods = unpackMethods(list);
        return true;
    }

    bool addLine(std::string& request, const char* workstation, const char* domain, const char* user,
                 const char* password, const char* requestMethod)
    {
        // Before any challenge the list is empty and an empty method name is passed; an empty
        // challenge is passed as null.
        const char* method = methods.empty() ? "" : methods.front().c_str();
        return auth.AddAuthorizationLine(request, method, challenge.empty() ? nullptr : challenge.c_str(),
                                         workstation, domain, user, password, requestMethod, realm.c_str(),
                                         nonce.c_str(), qop.c_str()) == 1;
    }

    // Tests the front scheme's first five characters, ignoring case.
    bool chosenBasic() const { return !methods.empty() && strncasecmp(methods.front().c_str(), "Basic", 5) == 0; }
};

} // namespace

const char* pd45HttpAuthTracePath()
{
    const char* configured = std::getenv("PD45_HTTPAUTH_TRACE");
    // An unset or empty variable falls back to the fixed path.
    return configured && *configured ? configured : "/tmp/httpauthlog.txt";
}

void PrintLog(const char* text)
{
    // The file is opened and closed for every entry. O_NOFOLLOW refuses a path whose last part is
    // a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = open(pd45HttpAuthTracePath(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        0600);
    if (fd < 0)
        return;
    struct stat st{};
    // The entry is silently dropped unless the target is a regular file owned by the effective
    // user and still within the size cap.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > kTraceMaxBytes) {
        close(fd);
        return;
    }
    const std::string line = ", -> " + redact(text ? text : "") + "\n";
    // At most 10240 bytes are written, so a longer entry loses its end and its newline.
    const size_t n = line.size() > 10240 ? 10240 : line.size();
    ssize_t ignored = write(fd, line.data(), n);
    (void)ignored;
    close(fd);
}

int SetTimeOut(int socket, int seconds, int microseconds)
{
    // The seconds and microseconds are turned into milliseconds and the call returns the poll
    // result for readability.
    return pd45PollFor(socket, POLLIN, pd45TimeoutMs(seconds, microseconds));
}

void GetParseValue(const char* text, const char* key, char* out, int size)
{
    if (!out || size <= 0)
        return;
    out[0] = '\0';
    // The key is found anywhere in the text, ignoring case; when missing, out stays an empty
    // string.
    const char* found = text && key ? strcasestr(text, key) : nullptr;
    if (!found)
        return;
    const char* value = found + std::strlen(key);
    size_t length;
    // A quoted value runs to the next quote or the text's end; an unquoted one ends at the first
    // comma, else the first space, else the end. Example: key "nonce=" in `Digest realm="p",
    // nonce="abc"` gives abc.
    if (*value == '"') {
        ++value;
        const char* close = std::strchr(value, '"');
        length = close ? static_cast<size_t>(close - value) : std::strlen(value);
    } else {
        const char* comma = std::strchr(value, ',');
        const char* space = std::strchr(value, ' ');
        length = comma ? static_cast<size_t>(comma - value) : space ? static_cast<size_t>(space - value) : std::strlen(value);
    }
    // The value is cut to size - 1 bytes so the terminator always fits.
    const size_t room = static_cast<size_t>(size) - 1;
    if (length > room)
        length = room;
    std::memcpy(out, value, length);
    out[length] = '\0';
}

void _SkipWhite(char** cursor)
{
    // Only spaces are skipped, not tabs.
    while (**cursor == ' ')
        ++*cursor;
}

void _SkipNonWhite(char** cursor)
{
    // Stops at a space or at the terminating NUL.
    while (**cursor && **cursor != ' ')
        ++*cursor;
}

bool _escape(char* text, int capacity)
{
    static const char special[] = ";/?:@&=$-_.+!*'(),";
    std::string out;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Letters, digits and the listed punctuation stay; every other byte becomes %XX in
        // upper-case hex, so "a b%" becomes "a%20b%25" and '+' passes through.
        if (std::isalnum(c) || std::strchr(special, c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    // Each escaped byte grows to three, so a buffer of three times the length plus one always
    // fits; on failure text is left as it was.
    if (out.size() + 1 > static_cast<size_t>(capacity))
        return false;
    std::memcpy(text, out.c_str(), out.size() + 1);
    return true;
}

void DeleteMemBuffer(char** buffer)
{
    // A null argument is ignored; the pointer is cleared so freeing it a second time does nothing.
    if (buffer) {
        delete[] *buffer;
        *buffer = nullptr;
    }
}

int pd45ConnectProxyForRelay(const _CONNECT_PROXY_RELAY* record, unsigned* status, int handed, int connectTimeoutMs,
                             int totalMs)
{
    // 0 is the failure result of this function, which is why sockets are kept off descriptor 0.
    if (!record)
        return 0;
    const char* destination = record->destinationHost;
    trace("------------ 2005. 10. 19. Version -----------");
    trace("Relay Start=ProxyAddr:%s,ProxyPort:%d,DestSvr:%s", record->proxyHost, static_cast<int>(record->proxyPort),
          destination);
    trace("Receive Socket handle=%d", handed);
    // Line breaks in any text would let it add lines to the request.
    if (hasLineBreak(record->proxyHost) || hasLineBreak(destination) || hasLineBreak(record->user) ||
        hasLineBreak(record->workstation) || hasLineBreak(record->domain) || !*destination) {
        trace("Invalid Argument");
        return 0;
    }

    // totalMs is clamped to 0..kProxyTotalTimeMs; 0 makes the deadline now, so the loop stops
    // before its first try and 0 is returned.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::clamp(totalMs, 0, kProxyTotalTimeMs));
    AuthState state;
    // own is a socket this call opened and must close on failure; current is the socket in use,
    // own or the caller's handed one, which is never closed here.
    int own = -1;
    int current = -1;
    int lastStatus = -1;
    std::string request, lastResponse;

    for (int tries = 1;; ++tries) {
        if (tries > kProxyMaxRequests || remainingMs(deadline) == 0) {
            trace("Proxy request limit reached,TryCount=%d", tries - 1);
            break;
        }
        trace("TryCount=%d", tries);
        // A handed socket is reused on every try, and any socket opened here is closed first.
        if (handed > 0) {
            if (own >= 0 && own != handed)
                close(own);
            own = -1;
            trace("Use the receive socket handle");
            current = handed;
        } else if (own < 0) {
            trace(tries == 1 ? "Proxy New Socket First Connect" : "Proxy New Socket Second Connect");
            // A non-positive connect timeout takes the default; either is capped by the time left.
            own = connectProxy(record->proxyHost, record->proxyPort,
                               std::min(connectTimeoutMs > 0 ? connectTimeoutMs : kProxyDefaultTimeoutMs,
                                        remainingMs(deadline)));
            if (own < 0)
                break;
            trace("Socket Connected");
            current = own;
        }

        const std::string target = hostForRequest(destination);
        // The request is rebuilt from scratch each try: "example.com" and 443 give "CONNECT
        // example.com:443 HTTP/1.0" followed by the fixed headers and one authorization line.
        request = "CONNECT " + target + ":" + std::to_string(record->destinationPort) + " HTTP/1.0\r\nUser-Agent: " +
                  kUserAgent + "\r\nHost: " + target + "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\n" +
                  "Pragma: no-cache\r\n";
        if (!state.addLine(request, record->workstation, record->domain, record->user, record->password, "CONNECT")) {
            trace("AddAuthorizationHeader fail");
            break;
        }
        request += "\r\n";
        int sent = 0;
        if (!sendAll(current, request, sent)) {
            trace("Socket Send fail,Return Code=%d,RequestSize=%d", sent, static_cast<int>(request.size()));
            break;
        }
        trace("Socket Send OK");

        // Bytes after the header stay on the socket, so on a 200 they reach the tunnel's user
        // intact.
        Response r = readHeader(current, deadline);
        lastResponse = r.header;
        if (r.gotStatus) {
            lastStatus = r.status;
            if (status)
                *status = static_cast<unsigned>(r.status);
        }
        bool authNeeded = r.status == 407;
        bool keepAlive = r.keepAlive;
        // Challenges are taken even from a header cut short before the connection is dropped.
        state.take(r);
        if (r.lost) {
            if (own >= 0)
                close(own);
            own = -1;
            current = -1;
        }
        // On a 407 with no sequence running, a scheme is picked from the offered ones; a failed
        // pick ends the call.
        if (!state.auth.IsInAuthorizationSequence() && authNeeded) {
            trace("IsInAuthorizationSequence()=FALSE,fNeedAuthenticate=FALSE");
            if (!state.choose()) {
                trace("ValidateAuthenticationMethods()Error");
                break;
            }
        }
        // A non-200 body is drained so the next request starts at a response boundary; after a 200
        // the following bytes are tunnel data and are never read here.
        if (lastStatus != 200 && current >= 0) {
            trace("Read Message Body");
            if (!bodyEndKnown(r)) {
                trace("Body Without Length,Connection Ends");
                keepAlive = false;
            } else if (r.contentLength > static_cast<long long>(kProxyMaxBodyBytes) ||
                       !readBody(current, r.contentLength, deadline, nullptr)) {
                keepAlive = false;
                // A connection left mid-body can't carry another request, so a socket opened here
                // is closed; a handed one stays.
                if (r.contentLength > 0 && own >= 0) {
                    close(own);
                    own = current = -1;
                }
            }
        }
        // A chosen Basic scheme always drops the connection after this answer.
        if (state.chosenBasic())
            keepAlive = false;
        if (!keepAlive && lastStatus != 200) {
            // Without a connection to continue on, a running sequence counts as failed and the
            // loop ends.
            if (state.auth.IsInAuthorizationSequence()) {
                authNeeded = false;
                trace("Authentication Failed");
            }
            trace("fServerKeepAlive=%s,Status=%d", keepAlive ? "TRUE" : "FALSE", lastStatus);
            if (own >= 0)
                close(own);
            own = -1;
            if (current != handed)
                current = -1;
        }
        // The loop goes on only while a 407 still asks for authentication and the connection
        // wasn't lost; e.g. 407, 407 with a challenge, then 200 takes three tries.
        if (!authNeeded || r.lost)
            break;
    }

    // The sequence is ended on every way out of the loop.
    state.auth.TerminateAuthorizationHeader();
    trace("Status=%d,Soket=%d,Relay Work End!!", lastStatus, current);
    // Success hands back the socket in use, handed or opened here; an opened one is left open for
    // the caller.
    if (lastStatus == 200 && current > 0)
        return current;
    trace("Send Data:");
    traceText(request);
    trace("Receive Data:");
    traceText(lastResponse);
    if (own >= 0)
        close(own);
    return 0;
}

namespace {

// Null fails, as does any text of 1024 characters or more; this bound is checked before each
// strcpy into a record.
bool fits(const char* text) { return text && std::strlen(text) < 1024; }

char* copyText(const std::string& s)
{
    // Allocated with new[]; DeleteMemBuffer is the matching release.
    char* out = new char[s.size() + 1];
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

} // namespace

extern "C" {

int ConnectProxyForRelay(_CONNECT_PROXY_RELAY* record, unsigned* status, int socket)
{
    // The default proxy timeout is used as the connect timeout.
    return pd45ConnectProxyForRelay(record, status, socket, kProxyDefaultTimeoutMs);
}

int ConnectProxyForRelayEx(char* proxyHost, unsigned proxyPort, char* workstation, char* domain, char* user,
                           char* password, char* destinationHost, unsigned destinationPort, unsigned* status,
                           int socket)
{
    // Workstation and domain may be null and are copied as empty texts; every other text must be
    // present and fit.
    if (!destinationHost || !fits(proxyHost) || !fits(user) || !fits(password) || !fits(destinationHost))
        return 0;
    if ((workstation && !fits(workstation)) || (domain && !fits(domain)))
        return 0;
    // The record starts zeroed, so fields not copied below stay zero.
    _CONNECT_PROXY_RELAY record{};
    std::strcpy(record.proxyHost, proxyHost);
    record.proxyPort = proxyPort;
    std::strcpy(record.workstation, workstation ? workstation : "");
    std::strcpy(record.domain, domain ? domain : "");
    std::strcpy(record.user, user);
    std::strcpy(record.password, password);
    std::strcpy(record.destinationHost, destinationHost);
    record.destinationPort = destinationPort;
    return ConnectProxyForRelay(&record, status, socket);
}

int ConnectProxyAndPost(_CONNECT_PROXY_POST* record, unsigned* status, char** headersOut, char** bodyOut)
{
    // Outputs are cleared first so every failing return leaves them null.
    if (headersOut)
        *headersOut = nullptr;
    if (bodyOut)
        *bodyOut = nullptr;
    if (!record)
        return 0;
    trace("------------ 2005. 10. 19. Version -----------");
    trace("Post Start=ProxyAddr:%s,ProxyPort:%d,DestSvr:%s", record->proxyHost, static_cast<int>(record->proxyPort),
          record->url);
    if (hasLineBreak(record->url) || hasLineBreak(record->proxyHost) || hasLineBreak(record->user)) {
        trace("Invalid Argument");
        return 0;
    }
    const bool viaProxy = record->proxyFlag != 0;
    // A direct request is answered with 401 and a proxy with 407; only that status counts as a
    // request for authentication.
    const int askStatus = viaProxy ? 407 : 401;
    std::string url = record->url, parameters = record->parameters;
    if (record->postFlag) {
        // Spaces become '+' before escaping, and '+' survives _escape: "q=a b&x=1%" becomes
        // "q=a+b&x=1%25".
        for (char& c : parameters)
            if (c == ' ')
                c = '+';
        // Three times the length plus one leaves room for every byte becoming %XX, so this _escape
        // call never runs out of room.
        std::vector<char> escaped(parameters.size() * 3 + 1);
        std::memcpy(escaped.data(), parameters.c_str(), parameters.size() + 1);
        _escape(escaped.data(), static_cast<int>(escaped.size()));
        parameters = escaped.data();
    }
    // This path has a fixed total deadline with no caller-given value.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kProxyTotalTimeMs);
    AuthState state;
    int fd = -1;
    int lastStatus = -1;
    bool redirected = false;
    std::string basicLine;
    Response last;
    std::string body;

    for (int tries = 1;; ++tries) {
        if (tries > kProxyMaxRequests || remainingMs(deadline) == 0) {
            trace("Proxy request limit reached,TryCount=%d", tries - 1);
            break;
        }
        if (fd < 0) {
            fd = connectProxy(record->proxyHost, record->proxyPort, std::min(kProxyDefaultTimeoutMs, remainingMs(deadline)));
            if (fd < 0)
                break;
        }
        // After a redirect every request is a GET with the parameters in the query string.
        const bool post = record->postFlag && !redirected;
        std::string request = std::string(post ? "POST " : "GET ") +
                              (post || parameters.empty() ? url : url + "?" + parameters) +
                              " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: " + kUserAgent +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(post ? parameters.size() : 0) + "\r\n";
        // The keep-alive header is only added from the second try on.
        if (tries > 1)
            request += viaProxy ? "Proxy-Connection: Keep-Alive\r\n" : "Connection: Keep-Alive\r\n";
        request += "Pragma: no-cache\r\n";
        if (!redirected) {
            std::string line;
            if (!state.addLine(line, record->workstation, record->domain, record->user, record->password,
                               post ? "POST" : "GET")) {
                trace("AddAuthorizationHeader fail");
                break;
            }
            // When no proxy is used, a "Proxy-" prefix is removed, so "Proxy-Authorization:"
            // becomes "Authorization:".
            if (!viaProxy && line.rfind("Proxy-", 0) == 0)
                line.erase(0, 6);
            // The Basic line is kept so it can be sent again after a redirect.
            if (state.chosenBasic() && !line.empty())
                basicLine = line;
            request += line;
        } else {
            // After a redirect only a Basic header is sent again, as before.
            request += basicLine;
        }
        request += "\r\n";
        if (post)
            request += parameters;
        int sent = 0;
        if (!sendAll(fd, request, sent)) {
            trace("Socket Send fail,Return Code=%d,RequestSize=%d", sent, static_cast<int>(request.size()));
            break;
        }
        last = readHeader(fd, deadline);
        if (last.gotStatus) {
            lastStatus = last.status;
            if (status)
                *status = static_cast<unsigned>(last.status);
        }
        state.take(last);
        body.clear();
        // Without a Content-Length, reading goes on up to kProxyMaxBodyBytes or the connection's
        // end; the result is ignored and body holds what arrived.
        if (!last.lost)
            readBody(fd, last.contentLength >= 0 ? std::min<long long>(last.contentLength, kProxyMaxBodyBytes)
                                                  : static_cast<long long>(kProxyMaxBodyBytes),
                     deadline, &body);
        const bool authNeeded = lastStatus == askStatus;
        if (!state.auth.IsInAuthorizationSequence() && authNeeded && !state.choose()) {
            trace("ValidateAuthenticationMethods()Error");
            break;
        }
        // A request for authentication brings another try, except when a sequence is running with
        // Basic chosen.
        bool again = authNeeded && !(state.auth.IsInAuthorizationSequence() && state.chosenBasic());
        // Any Location, or a 302 without one, redirects: the location splits at its first '?' into
        // url and parameters, while a 302 without a Location repeats the same url as a GET.
        if (!last.location.empty() || lastStatus == 302) {
            const size_t q = last.location.find('?');
            if (!last.location.empty()) {
                url = last.location.substr(0, q);
                parameters = q == std::string::npos ? std::string() : last.location.substr(q + 1);
            }
            redirected = true;
            again = true;
        }
        if (!again)
            break;
        // The connection is reused only when keep-alive, not lost and with a body whose end was
        // known; otherwise the next try reconnects.
        if (!last.keepAlive || last.lost || !bodyEndKnown(last)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        close(fd);
    state.auth.TerminateAuthorizationHeader();
    trace("Status=%d,Post Work End!!", lastStatus);
    // Any final status but 200 returns 0 with the outputs still null.
    if (lastStatus != 200) {
        traceText(last.header);
        return 0;
    }
    // Outputs are set only for a complete header; a 200 with a cut header still returns 1 with
    // null outputs.
    if (last.complete) {
        std::string header = last.header;
        // The header ends in "\r\n\r\n"; dropping two bytes leaves it ending in one "\r\n".
        if (header.size() >= 2)
            header.erase(header.size() - 2);
        if (headersOut)
            *headersOut = copyText(header);
        if (bodyOut)
            *bodyOut = copyText(body);
    }
    return 1;
}

int ConnectProxyAndPostEx(char* proxyHost, unsigned proxyPort, char* user, char* password, char* url,
                          char* parameters, unsigned postFlag, unsigned proxyFlag, unsigned* status,
                          char** headers, char** body)
{
    // Unlike the relay variant, parameters must also be non-null and fit.
    if (!url || !fits(proxyHost) || !fits(user) || !fits(password) || !fits(url) || !fits(parameters))
        return 0;
    _CONNECT_PROXY_POST record{};
    std::strcpy(record.proxyHost, proxyHost);
    record.proxyPort = proxyPort;
    std::strcpy(record.user, user);
    std::strcpy(record.password, password);
    std::strcpy(record.url, url);
    std::strcpy(record.parameters, parameters);
    record.postFlag = postFlag;
    record.proxyFlag = proxyFlag;
    return ConnectProxyAndPost(&record, status, headers, body);
}

} // extern "C"
