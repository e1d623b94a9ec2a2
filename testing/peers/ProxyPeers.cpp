/*
 * Starts real squid and tinyproxy processes and two in-process loopback peers for tests. Each real
 * proxy writes its configuration into its TempDir, hands the folder to an unprivileged user when
 * running as root, and is launched through startOnFreePort with a lambda that builds the command
 * for a given port. When that fails, the constructor appends the proxy's own logs to error_.
 * ScriptedProxy and EchoServer give LoopbackServer a handler for each connection and copy its
 * port. ScriptedProxy's handler records each request head under a mutex so that requests() can
 * read the heads from the test thread.
 */
#include "ProxyPeers.h"

#include "LoopbackServer.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace curalis::testing {

namespace {

using namespace std::chrono_literals;

// Runs a command to its end and returns its standard output.
std::string capture(const std::vector<std::string>& argv, const std::filesystem::path& outFile)
{
    // Standard error is thrown away, so only the command's output lands in outFile. The wait is
    // bounded at 20 s, and a missing or unreadable file gives an empty string.
    ChildProcess::Options options;
    options.stdoutFile = outFile;
    options.stderrFile = "/dev/null";
    ChildProcess child(argv, options);
    child.wait(std::chrono::seconds(20));
    return readFile(outFile).value_or("");
}

// Squid and tinyproxy drop to an unprivileged user when started as root:
// their folder must belong to it.
void handOver(const std::filesystem::path& dir, const char* user)
{
    // Only root changes ownership. As another user the proxy runs as that user, and the folder is
    // already its own.
    if (::geteuid() != 0)
        return;
    // An unknown user leaves the folder untouched.
    const passwd* pw = ::getpwnam(user);
    if (!pw)
        return;
    ::chmod(dir.c_str(), 0755);
    // Every entry below the folder is chowned first, then the folder itself. A failed chown is
    // ignored.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        }
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    }
}

// Starts a proxy on a fresh port, retrying when the port was taken in between.
bool startProxyOnFreePort(ChildProcess& process, int& port, std::string& error,
                          const std::function<ChildProcess(int)>& configure)
{
    // error_ gets a fixed text here, and the constructors then append the proxy's own logs to it.
    if (startOnFreePort(process, port, configure))
        return true;
    error = "proxy did not come up";
    return false;
}

// Letters and digits only (squid refuses anything else), unique in this
// process and across processes.
std::string serviceName()
{
    // The counter is atomic, so two peers built on different threads never share a number, and the
    // pid keeps names apart across test processes. For example, pid 4242 on its third call gives
    // "curalis4242n2".
    static std::atomic<unsigned> next{0};
    return "curalis" + std::to_string(::getpid()) + "n" + std::to_string(next++);
}

}  // namespace

// ---- squid ----

SquidPeer::SquidPeer(const Options& options)
{
    // Without squid the constructor returns with started_ false and port_ 0, so a test can report
    // startError().
    const std::string squid = findProgram("squid");
    if (squid.empty()) {
        error_ = "squid not installed";
        return;
    }
    const auto& d = dir_.path();
    std::string basicFile, digestFile;
    for (const auto& [user, password] : options.users) {
        // Each password becomes an apr1 hash for basic_ncsa_auth, made through a scratch file in
        // the private folder. The Digest file gets the password as given.
        std::string hash = capture({findProgram("openssl"), "passwd", "-apr1", password}, d / "hash.out");
        // openssl ends its output with a line break, which would otherwise become part of the
        // stored hash.
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        basicFile += user + ":" + hash + "\n";
        digestFile += user + ":" + password + "\n";
    }
    std::filesystem::remove(d / "hash.out");
    // Both files are written even when empty or unused, so the paths named in the configuration
    // always exist.
    writeFile(d / "basic.passwd", basicFile);
    writeFile(d / "digest.passwd", digestFile);

    // The lambda captures d and options by reference. It runs inside startProxyOnFreePort before
    // the constructor returns, and it may run once per tried port, rewriting the configuration
    // each time.
    started_ = startProxyOnFreePort(process_, port_, error_, [&](int port) {
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n"
             << "pid_filename " << (d / "squid.pid").string() << "\n"
             << "cache_log " << (d / "cache.log").string() << "\n"
             << "access_log stdio:" << (d / "access.log").string() << "\n"
             << "cache_store_log none\n"
             << "coredump_dir " << d.string() << "\n"
             << "cache deny all\ncache_mem 8 MB\n"
             << "shutdown_lifetime 0 seconds\n"
             << "pinger_enable off\nnetdb_filename none\n"
             << "visible_hostname curalis-test\n"
             << "max_filedescriptors 1024\n";
        // Helper programs are taken from this fixed folder, not searched for.
        const std::string helpers = "/usr/lib/squid/";
        if (options.basic)
            conf << "auth_param basic program " << helpers << "basic_ncsa_auth " << (d / "basic.passwd").string() << "\n"
                 << "auth_param basic children 2 startup=1 idle=1\n"
                 << "auth_param basic realm " << options.realm << "\n";
        if (options.digest)
            conf << "auth_param digest program " << helpers << "digest_file_auth " << (d / "digest.passwd").string() << "\n"
                 << "auth_param digest children 2 startup=1 idle=1\n"
                 << "auth_param digest realm " << options.realm << "\n";
        if (options.ntlm)
            conf << "auth_param ntlm program " << helpers << "ntlm_fake_auth\n"
                 << "auth_param ntlm children 2 startup=1 idle=1\n";
        // With any scheme on, only authenticated requests pass and the final deny catches the
        // rest, so an unauthenticated CONNECT is challenged with every configured scheme.
        if (options.basic || options.digest || options.ntlm)
            conf << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
        else
            conf << "http_access allow all\n";
        conf << "http_access deny all\n";
        writeFile(d / "squid.conf", conf.str());
        // An access log left from an earlier try is removed, so the lines counted by
        // accessLogLines come from this run only.
        std::filesystem::remove(d / "access.log");
        // This is called after every file is written, so the new files change owner too.
        handOver(d, "proxy");
        ChildProcess::Options run;
        run.stdoutFile = d / "squid.out";
        run.stderrFile = d / "squid.err";
        // A service name of its own: squid names its shared-memory segments
        // after it, so another squid on the machine (the distribution's own
        // service, another test) never holds the same names.
        return ChildProcess({squid, "-N", "-n", serviceName(), "-f", (d / "squid.conf").string()}, run);
    });
    // The error carries both squid's cache log and its standard error, whichever of them holds the
    // reason.
    if (!started_)
        error_ += ": " + readFile(d / "cache.log").value_or("") + readFile(d / "squid.err").value_or("");
}

SquidPeer::~SquidPeer()
{
    process_.stop();
}

std::string SquidPeer::accessLog() const
{
    return readFile(dir_.path() / "access.log").value_or("");
}

// A line is kept when it contains every needle as a plain substring. An empty needle list keeps
// every line.
std::vector<std::string> SquidPeer::accessLogLines(const std::vector<std::string>& needles) const
{
    std::vector<std::string> lines;
    std::istringstream in(accessLog());
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& n : needles)
            all = all && line.find(n) != std::string::npos;
        if (all)
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> SquidPeer::waitForAccessLogLines(const std::vector<std::string>& needles, size_t n,
                                                          std::chrono::milliseconds timeout) const
{
    // The log is re-read from disk every 50 ms. On time-out the last lines seen are returned,
    // possibly fewer than n, so callers check the count.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto lines = accessLogLines(needles);
        if (lines.size() >= n || std::chrono::steady_clock::now() >= until)
            return lines;
        std::this_thread::sleep_for(50ms);
    }
}

// ---- tinyproxy ----

TinyproxyPeer::TinyproxyPeer(const Options& options)
{
    const std::string tinyproxy = findProgram("tinyproxy");
    if (tinyproxy.empty()) {
        error_ = "tinyproxy not installed";
        return;
    }
    const auto& d = dir_.path();
    started_ = startProxyOnFreePort(process_, port_, error_, [&](int port) {
        std::ostringstream conf;
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
             << "LogFile \"" << (d / "tinyproxy.log").string() << "\"\nLogLevel Info\n"
             << "PidFile \"" << (d / "tinyproxy.pid").string() << "\"\n"
             << "MaxClients 32\n";
        // As root, tinyproxy is told to switch to nobody/nogroup, the same user that handOver
        // gives the folder to.
        if (::geteuid() == 0)
            conf << "User nobody\nGroup nogroup\n";
        // Only a non-empty user turns BasicAuth on; the password is written as given.
        if (!options.user.empty())
            conf << "BasicAuth " << options.user << " " << options.password << "\n";
        writeFile(d / "tinyproxy.conf", conf.str());
        handOver(d, "nobody");
        ChildProcess::Options run;
        run.stdoutFile = d / "tinyproxy.out";
        run.stderrFile = d / "tinyproxy.err";
        // -d keeps tinyproxy in the foreground, so ChildProcess tracks the proxy process itself.
        return ChildProcess({tinyproxy, "-d", "-c", (d / "tinyproxy.conf").string()}, run);
    });
    // log() reads tinyproxy.log, so the error carries both tinyproxy's standard error and its own
    // log.
    if (!started_)
        error_ += ": " + readFile(d / "tinyproxy.err").value_or("") + log();
}

TinyproxyPeer::~TinyproxyPeer()
{
    process_.stop();
}

std::string TinyproxyPeer::log() const
{
    return readFile(dir_.path() / "tinyproxy.log").value_or("");
}

// ---- scripted proxy ----

namespace {

// Reads up to the end of a request head; empty when the peer goes away.
std::string readHead(int fd, const std::atomic<bool>& stopping)
{
    // Reading one byte at a time leaves anything the client sends after the blank line in the
    // socket. Polling 50 ms at a time lets stopping be noticed. A head that reaches 64 KiB without
    // a blank line gives an empty string, as does a stop.
    std::string head;
    char c;
    while (!stopping && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if (::recv(fd, &c, 1, 0) != 1)
            return {};
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return head;
    }
    return {};
}

bool sendText(int fd, const std::string& text)
{
    // This is true only when the whole text went out in one send. MSG_NOSIGNAL turns a closed peer
    // into an error instead of SIGPIPE.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void waitUntilClosed(int fd, const std::atomic<bool>& stopping)
{
    char buf[512];
    // Received data is discarded until the peer closes or fails (recv of zero or less) or the
    // server stops.
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
            return;
    }
}

}  // namespace

struct ScriptedProxy::Impl {
    Mode mode;
    std::string greeting;
    mutable std::mutex mutex;
    std::vector<std::string> heads;
    std::unique_ptr<LoopbackServer> server;

    void serve(int fd, const std::atomic<bool>& stopping)
    {
        // The loop lets one connection carry several requests. Only Endless407 continues; every
        // other mode returns after its first head.
        for (;;) {
            std::string head = readHead(fd, stopping);
            if (head.empty())
                return;
            {
                // heads is also read by requests() on the test thread, hence the lock.
                std::lock_guard lock(mutex);
                heads.push_back(head);
            }
            switch (mode) {
            case Mode::Silent:
                waitUntilClosed(fd, stopping);
                return;
            case Mode::CloseAtOnce:
                return;
            case Mode::Endless407:
                if (!sendText(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"scripted\"\r\n"
                                  "Content-Length: 0\r\n\r\n"))
                    return;
                continue;  // keep the connection for the next try
            case Mode::Split200: {
                // Each byte is its own send, 2 ms apart, so a client sees the 200 head arrive over
                // many reads. The greeting is sent only after the full head.
                for (char c : std::string("HTTP/1.1 200 Connection established\r\n\r\n")) {
                    if (!sendText(fd, std::string(1, c)))
                        return;
                    std::this_thread::sleep_for(2ms);
                }
                if (!greeting.empty())
                    sendText(fd, greeting);
                waitUntilClosed(fd, stopping);
                return;
            }
            case Mode::OversizedHead: {
                // After the status line, 1000-byte header lines follow without end until a send
                // fails or the server stops, so the blank line that ends a head never comes.
                sendText(fd, "HTTP/1.1 200 OK\r\n");
                std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
                while (!stopping && sendText(fd, filler)) {
                }
                return;
            }
            }
        }
    }
};

// The fields are set before the server exists, so no connection can see a half-built Impl.
ScriptedProxy::ScriptedProxy(Mode mode, std::string greeting) : impl_(std::make_unique<Impl>())
{
    impl_->mode = mode;
    impl_->greeting = std::move(greeting);
    impl_->server = std::make_unique<LoopbackServer>(
        [impl = impl_.get()](int fd, const std::atomic<bool>& stopping) { impl->serve(fd, stopping); });
    port_ = impl_->server->port();
}

ScriptedProxy::~ScriptedProxy()
{
    // The server is reset first, while the Impl that its handler points into is still intact.
    impl_->server.reset();
}

std::vector<std::string> ScriptedProxy::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->heads;
}

int ScriptedProxy::connections() const
{
    // This counts every accepted connection, including those that never sent a head and so are
    // missing from requests().
    return impl_->server->accepted();
}

// ---- echo ----

struct EchoServer::Impl {
    std::unique_ptr<LoopbackServer> server;
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>())
{
    // Each read is echoed straight back. A failed or partial send, or the peer closing, ends the
    // connection.
    impl_->server = std::make_unique<LoopbackServer>([](int fd, const std::atomic<bool>& stopping) {
        char buf[4096];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    });
    port_ = impl_->server->port();
}

EchoServer::~EchoServer() = default;

// The loop stops once as many bytes have come back as were sent, so an empty text returns at once
// without reading. Each wait lasts up to 5 s, so a silent peer costs 5 s and yields a short
// string.
std::string roundTrip(int fd, const std::string& text)
{
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace curalis::testing
