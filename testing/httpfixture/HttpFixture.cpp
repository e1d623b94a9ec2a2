// The fixture speaks HTTP/1.1 itself: a request is read byte for byte, so the
// recorded body is exactly what the client sent (multipart bodies included,
// which a parsing server library would consume before a handler sees them).
#include "HttpFixture.h"

#include "TestHarness.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace curalis::testing {

namespace {

std::string lower(std::string s)
{
    // Header values such as Expect, Transfer-Encoding and Connection are compared after this, so
    // "Close" and "close" count the same.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

const char* reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Unknown codes still give a well-formed status line, e.g. 418 becomes "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    // Names match without regard to case and the first of repeated headers wins; headerCount tells
    // how many there were.
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return v;
    return std::nullopt;
}

size_t RecordedRequest::headerCount(const std::string& name) const
{
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
        return strcasecmp(h.first.c_str(), name.c_str()) == 0;
    });
}

struct HttpFixture::Impl {
    int listenFd = -1;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    // Guards connections, openFds, answers, served, handlers and received; changed is notified
    // when a request is recorded, a connection is forgotten or the fixture stops.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::thread> connections;
    std::vector<int> openFds;
    std::map<std::pair<std::string, std::string>, std::vector<ScriptedAnswer>> answers;
    // How many answers each scripted (method, path) has given so far; it picks the next answer of
    // a sequence.
    std::map<std::pair<std::string, std::string>, size_t> served;
    // (method, path prefix) -> handler; the longest matching prefix wins.
    std::map<std::pair<std::string, std::string>, HttpFixture::Handler> handlers;

    HttpFixture::Handler handlerFor(const std::string& method, const std::string& path) const
    {
        // Runs with the mutex held. Method "*" matches any method, and since only a strictly
        // longer prefix replaces the best, equal lengths keep the first in map order. With ("GET",
        // "/a") and ("*", "/a/b"), a GET of "/a/b/c" gets the "/a/b" handler; no match returns an
        // empty handler.
        const HttpFixture::Handler* best = nullptr;
        size_t bestLength = 0;
        for (const auto& [key, h] : handlers) {
            const auto& [m, prefix] = key;
            if ((m == method || m == "*") && path.compare(0, prefix.size(), prefix) == 0
                && (best == nullptr || prefix.size() > bestLength)) {
                best = &h;
                bestLength = prefix.size();
            }
        }
        return best ? *best : HttpFixture::Handler();
    }
    std::vector<RecordedRequest> received;
    // Counts only filler bytes actually written by paced, never the tail.
    std::atomic<std::uint64_t> streamedBytes{0};

    // One connection's byte stream, plain or TLS.
    struct Stream {
        int fd;
        SSL* ssl = nullptr;
        // Bytes read past the current line or body, kept for the next request on the same
        // connection.
        std::string pending;
        ssize_t readSome(char* buf, size_t n)
        {
            if (ssl) {
                int r = SSL_read(ssl, buf, static_cast<int>(n));
                // End of stream and error both become -1, so callers need only check for a result
                // of zero or less.
                return r > 0 ? r : -1;
            }
            ssize_t r = ::recv(fd, buf, n, 0);
            return r > 0 ? r : -1;
        }
        bool fill()
        {
            char buf[16384];
            ssize_t r = readSome(buf, sizeof buf);
            if (r <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(r));
            return true;
        }
        bool readLine(std::string& line)
        {
            for (;;) {
                auto pos = pending.find("\r\n");
                if (pos != std::string::npos) {
                    line = pending.substr(0, pos);
                    pending.erase(0, pos + 2);
                    return true;
                }
                // A line that grows past 1 MiB without CRLF ends the connection instead of
                // buffering without bound.
                if (pending.size() > 1 << 20 || !fill())
                    return false;
            }
        }
        bool readExact(size_t n, std::string& out)
        {
            while (pending.size() < n)
                if (!fill())
                    return false;
            // Appends rather than replaces, so a chunked body builds up chunk by chunk in the same
            // string.
            out.append(pending, 0, n);
            pending.erase(0, n);
            return true;
        }
        bool writeAll(const std::string& data)
        {
            size_t done = 0;
            while (done < data.size()) {
                ssize_t w;
                if (ssl) {
                    int r = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
                    w = r > 0 ? r : -1;
                } else {
                    // MSG_NOSIGNAL covers plain sockets; the TLS branch relies on the SIGPIPE
                    // block set up on the serving thread.
                    w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                }
                if (w <= 0)
                    return false;
                done += static_cast<size_t>(w);
            }
            return true;
        }
    };

    void acceptLoop()
    {
        while (!stopping) {
            pollfd p{listenFd, POLLIN, 0};
            // The 100 ms poll bound means the stopping flag is seen within about that long, which
            // bounds the destructor's join.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex);
            // A connection accepted after stop was requested is closed without being served or
            // recorded.
            if (stopping) {
                ::close(fd);
                break;
            }
            // Recorded so the destructor can shut it down and waitForConnectionsClosed waits for
            // it; forget removes it when its thread ends.
            openFds.push_back(fd);
            connections.emplace_back([this, fd] {
                // TLS writes to a client that left must fail, not raise SIGPIPE.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                serve(fd);
            });
        }
    }

    void forget(int fd)
    {
        std::lock_guard lock(mutex);
        openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
        changed.notify_all();
    }

    // `filler` made-up bytes, then `tail`, no faster than `rate` bytes a
    // second (0: as fast as the client takes them); false when the client
    // left or the fixture stops first.
    bool paced(Stream& s, std::uint64_t filler, const std::string& tail, std::uint64_t rate)
    {
        using Clock = std::chrono::steady_clock;
        const std::string chunk(64 * 1024, 'x');
        const std::uint64_t total = filler + tail.size();
        // A paced body goes out in twentieths of a second's worth.
        const std::uint64_t slice = rate > 0 ? std::max<std::uint64_t>(1, rate / 20) : chunk.size();
        const auto start = Clock::now();
        for (std::uint64_t sent = 0; sent < total;) {
            if (stopping)
                return false;
            if (rate > 0) {
                // Not before the moment the line would have carried it.
                const auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
                std::unique_lock lock(mutex);
                // A true result means stopping was set, so the destructor's notify cuts a paced
                // body short.
                if (changed.wait_until(lock, due, [this] { return stopping.load(); }))
                    return false;
            }
            auto n = static_cast<size_t>(std::min<std::uint64_t>({slice, chunk.size(), total - sent}));
            bool written;
            if (sent < filler) {
                // Clamped so filler and tail never share a write: with 100 filler bytes and
                // 64-byte slices, writes are 64, 36, then tail.
                n = static_cast<size_t>(std::min<std::uint64_t>(n, filler - sent));
                written = s.writeAll(n == chunk.size() ? chunk : chunk.substr(0, n));
                streamedBytes += written ? n : 0;
            } else {
                written = s.writeAll(tail.substr(static_cast<size_t>(sent - filler), n));
            }
            if (!written)
                return false;
            sent += n;
        }
        return true;
    }

    void serve(int fd)
    {
        Stream s{fd};
        if (tls) {
            s.ssl = SSL_new(tls);
            SSL_set_fd(s.ssl, fd);
            // On a failed handshake the descriptor is forgotten and closed at once; no request is
            // recorded.
            if (SSL_accept(s.ssl) != 1) {
                SSL_free(s.ssl);
                s.ssl = nullptr;
                forget(fd);
                ::close(fd);
                return;
            }
        }
        // Keeps answering on one connection until a request ends it or the fixture stops.
        while (!stopping && serveOne(s)) {
        }
        if (s.ssl) {
            SSL_shutdown(s.ssl);
            SSL_free(s.ssl);
        }
        forget(fd);
        ::close(fd);
    }

    // Reads one request and answers it; false when the connection ends.
    bool serveOne(Stream& s)
    {
        RecordedRequest req;
        std::string line;
        // An empty first line ends the connection rather than being skipped.
        if (!s.readLine(line) || line.empty())
            return false;
        req.raw = line + "\r\n";
        {
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            // Splitting at the first and last space keeps a target with spaces whole: "GET /a b
            // HTTP/1.1" gives target "/a b". A line with a single space has both positions equal
            // and ends the connection.
            if (sp1 == std::string::npos || sp2 == sp1)
                return false;
            req.method = line.substr(0, sp1);
            req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            req.version = line.substr(sp2 + 1);
        }
        for (;;) {
            if (!s.readLine(line))
                return false;
            req.raw += line + "\r\n";
            if (line.empty())
                break;
            auto colon = line.find(':');
            if (colon == std::string::npos)
                return false;
            std::string value = line.substr(colon + 1);
            // An all-blank value becomes empty: the first erase then clears everything and the
            // second erases from position 0.
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        if (auto expect = req.header("Expect"); expect && lower(*expect) == "100-continue")
            s.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        // When both are present, chunked framing wins over Content-Length.
        if (auto te = req.header("Transfer-Encoding"); te && lower(*te).find("chunked") != std::string::npos) {
            for (;;) {
                if (!s.readLine(line))
                    return false;
                // Parsing stops at the first non-hex character, so a chunk extension as in "1a;x"
                // gives 26.
                size_t size = std::stoul(line, nullptr, 16);
                if (size == 0) {
                    s.readLine(line);
                    break;
                }
                // The readLine consumes the CRLF that follows each chunk's data.
                if (!s.readExact(size, req.body) || !s.readLine(line))
                    return false;
            }
        } else if (auto cl = req.header("Content-Length")) {
            if (!s.readExact(std::stoul(*cl), req.body))
                return false;
        }
        // raw thus holds the decoded body, without chunk framing.
        req.raw += req.body;

        ScriptedAnswer answer;
        answer.status = 404;
        // The query string is ignored for matching: "/x?a=1" matches a script for "/x".
        std::string path = req.target.substr(0, req.target.find('?'));
        HttpFixture::Handler handler;
        {
            std::unique_lock lock(mutex);
            // Scripted answers for the exact method come first, then for "*", and only without
            // either is a handler looked up.
            auto it = answers.find({req.method, path});
            if (it == answers.end())
                it = answers.find({"*", path});
            if (it != answers.end() && !it->second.empty()) {
                size_t& n = served[it->first];
                // The nth request gets the nth answer and the last one repeats: with two answers,
                // requests get the first, then the second every time after.
                answer = it->second[std::min(n, it->second.size() - 1)];
                ++n;
            } else {
                handler = handlerFor(req.method, path);
            }
            // Recorded before any delay or answer is sent, so waitForRequests may return while the
            // reply is still pending.
            received.push_back(req);
            changed.notify_all();
        }
        // A handler may take its time or look at the fixture; it runs unlocked.
        if (handler)
            answer = handler(req);
        if (answer.delay.count() > 0) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, answer.delay, [this] { return stopping.load(); });
        }
        // The client gets no status line; serve then closes the socket.
        if (answer.closeWithoutAnswer) {
            ::shutdown(s.fd, SHUT_RDWR);
            return false;
        }
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\n";
        if (!answer.contentType.empty())
            head += "Content-Type: " + answer.contentType + "\r\n";
        const bool streamed = answer.streamedBodyBytes > 0;
        if (!streamed)
            head += "Content-Length: " + std::to_string(answer.leadingFillerBytes + answer.body.size()) + "\r\n";
        for (const auto& [k, v] : answer.headers)
            head += k + ": " + v + "\r\n";
        // A body without a length ends with the connection.
        bool close = streamed || lower(req.header("Connection").value_or("")) == "close" || req.version == "HTTP/1.0";
        if (close)
            head += "Connection: close\r\n";
        head += "\r\n";
        std::string body = req.method == "HEAD" ? std::string() : answer.body;
        // Without a length the client can only tell the end by the close, so a streamed answer
        // always ends the connection.
        if (streamed) {
            if (s.writeAll(head) && req.method != "HEAD")
                paced(s, answer.streamedBodyBytes, "", answer.bytesPerSecond);
            return false;
        }
        // Filler or a rate both send through paced; its tail is the real body after the filler.
        if ((answer.leadingFillerBytes > 0 || answer.bytesPerSecond > 0) && req.method != "HEAD")
            return s.writeAll(head) && paced(s, answer.leadingFillerBytes, body, answer.bytesPerSecond) && !close;
        if (answer.drip.count() > 0) {
            // The head at once, then the body one byte per interval.
            if (!s.writeAll(head))
                return false;
            for (char byte : body) {
                // The lock is held only for the wait and released before writing, so other
                // connections and callers are not held up by a slow client.
                std::unique_lock lock(mutex);
                if (changed.wait_for(lock, answer.drip, [this] { return stopping.load(); }))
                    return false;
                lock.unlock();
                if (!s.writeAll(std::string(1, byte)))
                    return false;
            }
            return !close;
        }
        // A stall point at or past the body's end sends the answer whole, without stalling.
        if (answer.stall.count() > 0 && answer.stallAfterBytes < body.size()) {
            if (!s.writeAll(head + body.substr(0, answer.stallAfterBytes)))
                return false;
            std::unique_lock lock(mutex);
            if (changed.wait_for(lock, answer.stall, [this] { return stopping.load(); }))
                return false;
            lock.unlock();
            return s.writeAll(body.substr(answer.stallAfterBytes)) && !close;
        }
        if (!s.writeAll(head + body))
            return false;
        return !close;
    }
};

HttpFixture::HttpFixture(Scheme scheme, int port) : impl_(std::make_unique<Impl>()), scheme_(scheme)
{
    // The certificate is loaded before listening, so a failure throws before any thread exists.
    if (scheme == Scheme::Https) {
        const TestPki& p = TestPki::shared();
        impl_->tls = SSL_CTX_new(TLS_server_method());
        if (!impl_->tls || SSL_CTX_use_certificate_chain_file(impl_->tls, p.certFile().c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(impl_->tls, p.keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
    }
    // A port of 0 asks for a free one; port_ receives the port actually bound.
    impl_->listenFd = listenOnLoopback(port, 64, &port_);
    if (impl_->listenFd < 0)
        throw std::runtime_error("cannot listen on loopback");
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

HttpFixture::~HttpFixture()
{
    // Stopping first and joining the acceptor means no new connection threads appear; open sockets
    // are then shut down under the lock to wake blocked reads, and the threads are joined outside
    // it because each one's forget takes the mutex.
    impl_->stopping = true;
    impl_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->changed.notify_all();
        for (int fd : impl_->openFds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(impl_->connections);
    }
    for (auto& t : threads)
        t.join();
    ::close(impl_->listenFd);
    if (impl_->tls)
        SSL_CTX_free(impl_->tls);
}

std::string HttpFixture::baseUrl() const
{
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path HttpFixture::caFile()
{
    return TestPki::shared().caFile();
}

void HttpFixture::script(const std::string& method, const std::string& path, ScriptedAnswer answer)
{
    scriptSequence(method, path, {std::move(answer)});
}

void HttpFixture::scriptSequence(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers)
{
    std::lock_guard lock(impl_->mutex);
    // Replaces any earlier sequence for the pair and restarts it from its first answer.
    impl_->answers[{method, path}] = std::move(answers);
    impl_->served.erase({method, path});
}

void HttpFixture::handle(const std::string& method, const std::string& pathPrefix, Handler handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[{method, pathPrefix}] = std::move(handler);
}

std::vector<RecordedRequest> HttpFixture::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

bool HttpFixture::waitForRequests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    // Counts every request received since the start, including those answered by the default 404.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

std::uint64_t HttpFixture::streamedBytesSent() const
{
    return impl_->streamedBytes;
}

bool HttpFixture::waitForConnectionsClosed(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    // Serving threads remove their descriptors when they end; only this fixture's own side of each
    // connection is counted.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->openFds.empty(); });
}

}  // namespace curalis::testing
