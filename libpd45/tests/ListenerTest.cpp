// The direct peer session beside a close on another thread, and every
// listener of the library (the stand-alone viewer's, the direct-path
// listeners of viewer and host) against connectors that say nothing, drip
// or stop halfway, ahead of the peer the listener waits for.
#include "SessionTestSupport.h"

#include "AcceptRace.h"
#include "GatewayPeer.h"
#include "GatewayServer.h"
#include "lookalike_tls_records.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <fstream>
#include <future>
#include <poll.h>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ close race

// Raised by the log function the moment the login starts making the
// direct peer session's transports.
struct DirectPeersMade {
    std::atomic<bool> go{false};
    static bool log(void* user, int, const char* format, ...)
    {
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (std::strstr(line, "3-Way(P2P) Connection Start"))
            static_cast<DirectPeersMade*>(user)->go.store(true);
        return true;
    }
};

// A viewer closed from another thread (as a host program's other thread
// would) while its login makes the direct peer session's transports, the
// tunnel over real TLS: the close and the making must not touch the same
// transports unordered (ThreadSanitizer), and every round ends with no
// thread or descriptor of the session left.
TEST(Pd45DirectPeerClose, CloseWhileTheLoginMakesTheTransports)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    std::thread([] {}).join();
    const int tasks = taskCount();
    const int fds = openDescriptorCount();
    constexpr int kRounds = 24;
    int made = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DirectPeersMade trigger;
        std::atomic<bool> quit{false};
        {
            CZKNet4 viewer;
            viewer.SetLogFunction(DirectPeersMade::log, &trigger);
            std::thread closer([&] {
                const auto end = Clock::now() + 60s;
                while (!trigger.go.load() && !quit.load() && Clock::now() < end)
                    std::this_thread::yield();
                if (trigger.go.load())
                    viewer.CloseSession();
            });
            _tagNETWORKINFO_IN network{};
            put(network.viewerAddr, "127.0.0.1");
            const int rc =
                viewer.MakeSessionEx(loginFor(1001, "{close-race-" + std::to_string(round) + "}", port, 6), network);
            quit.store(true);
            closer.join();
            EXPECT_TRUE(rc == 0 || rc == -1) << rc;
            made += rc == 0;
            EXPECT_TRUE(trigger.go.load());
            viewer.CloseSession();
            EXPECT_EQ(viewer.GetTunnelStatus(), 40403);
        }
    }
    RecordProperty("made", made);
    EXPECT_EQ(settle(taskCount, tasks), tasks);
    EXPECT_EQ(settle(openDescriptorCount, fds), fds);
}

// ------------------------------------------------------------ listeners

std::string scrambled(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(~(static_cast<unsigned char>(c) ^ 0x5A));
    return text;
}

// A TLS client's first flight (its ClientHello), as OpenSSL sends it.
std::string tlsClientHello()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

enum class Side { StandAloneViewer, DirectViewer, DirectHost };
enum class Ahead { None, Silent, Dripping, HalfHandshake, Rejoining };

struct ListenerCase {
    const char* name;
    Side side;
    int comm;
};

void PrintTo(const ListenerCase& c, std::ostream* out) { *out << c.name; }

// What an honest connector sends first, before it waits for an answer,
// and the part a connector that stops halfway sends.
struct Opening {
    std::string whole;
    std::string half;
};

Opening openingFor(const ListenerCase& c, const std::string& guid)
{
    if (c.comm & PD45_COMM_LOOKALIKE) {
        // The look-alike client hello; stopped there, the server's answer
        // is never answered.
        const std::string hello(reinterpret_cast<const char*>(clientHello), clientHelloSize);
        return {hello, hello};
    }
    if ((c.comm & PD45_COMM_REALSSL) && c.side != Side::DirectHost) {
        const std::string hello = tlsClientHello();
        return {hello, hello};
    }
    if (c.comm & PD45_COMM_REALSSL) {
        // The host is the TLS client of the connections it accepts: a
        // server's handshake record that never comes whole.
        const std::string record = std::string("\x16\x03\x03\x02\x00", 5) + std::string(256, '\x02');
        return {record, record};
    }
    if (c.side == Side::StandAloneViewer) {
        const std::string body = scrambled(guid);
        const std::string frame = Ints({static_cast<int32_t>(body.size()), 1}) + body;
        return {frame, frame.substr(0, 8)};
    }
    const std::string text = guid.substr(0, 48);
    const std::string head = c.side == Side::DirectViewer ? Ints({8, 1004, 0, 1588}) : Ints({8, 1005, 1, 4872});
    const std::string proof = Ints({static_cast<int32_t>(text.size())}) + scrambled(text);
    return {head + proof, head + proof.substr(0, 4)};
}

// A TCP connection to address:port from the loopback address `source`
// (the kernel's choice when empty); -1 when refused.
int connectFrom(const std::string& source, const std::string& address, int port)
{
    if (source.empty())
        return connectTo(address.c_str(), port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connections to a listener that say nothing, drip the opening a byte
// every 300 ms (one thread for all of them), send half of it and stop, or
// (from an address of their own, not the honest peer's) send half of it
// and open again whenever the listener ends them.
class Connectors {
public:
    Connectors(Ahead kind, int count, const std::string& address, int port, const Opening& opening)
    {
        const std::string source = kind == Ahead::Rejoining ? rejoinerAddress() : std::string();
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom(source, address, port);
            if (fd < 0)
                continue;
            if (kind == Ahead::HalfHandshake || kind == Ahead::Rejoining)
                send(fd, opening.half.data(), opening.half.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        if (kind == Ahead::Rejoining && !fds_.empty())
            drip_ = std::thread([this, source, address, port, half = opening.half] { rejoin(source, address, port, half); });
        if (kind == Ahead::Dripping && !fds_.empty())
            drip_ = std::thread([this, bytes = opening.whole] {
                for (size_t at = 0; at < bytes.size() && !stop_.load(); ++at) {
                    for (int fd : fds_)
                        send(fd, bytes.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    std::unique_lock<std::mutex> hold(lock_);
                    woken_.wait_for(hold, 300ms, [&] { return stop_.load(); });
                }
            });
    }
    ~Connectors()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_.store(true);
        }
        woken_.notify_all();
        if (drip_.joinable())
            drip_.join();
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    int connected() const { return static_cast<int>(fds_.size()); }
    bool dripping() const { return drip_.joinable(); }
    int rejoined()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return rejoined_;
    }

private:
    // Each connection the listener ends is opened again at once and sends
    // half the opening (one thread for all of them); what the listener
    // answers is read and dropped.
    static std::string rejoinerAddress()
    {
        std::string a = ownAddress("127.0.0.2");
        a.back() = '9';
        return a;
    }

    void rejoin(const std::string& source, const std::string& address, int port, const std::string& half)
    {
        std::vector<pollfd> polled(fds_.size());
        char sink[4096];
        while (!stop_.load()) {
            for (size_t i = 0; i < fds_.size(); ++i)
                polled[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
            if (poll(polled.data(), polled.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!polled[i].revents)
                    continue;
                const ssize_t n = recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0 && !(polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    continue;
                // Closed first: the test holds no more sockets than it has
                // connectors.
                close(fds_[i]);
                const int fd = connectFrom(source, address, port);
                std::lock_guard<std::mutex> hold(lock_);
                fds_[i] = fd;
                if (fd < 0)
                    continue;
                send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                ++rejoined_;
            }
        }
    }

    std::vector<int> fds_;
    int rejoined_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable woken_;
    std::thread drip_;
};

// Sockets the process holds (files a TLS set-up reads come and go beside
// them).
int socketCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

// The most threads and sockets the process holds over a moment.
struct Peak {
    int threads = 0;
    int fds = 0;
    void sample(std::chrono::milliseconds over)
    {
        const auto end = Clock::now() + over;
        do {
            threads = std::max(threads, taskCount());
            fds = std::max(fds, socketCount());
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < end);
    }
};

// What a row measured, for the figures beside the checks.
struct Figures {
    int honestRc = 0;         // the honest peer's result (MakeSessionEx, or the dial's echo)
    int pathViewer = 0;
    int pathHost = 0;
    long long msToSession = -1;
    int addedThreads = 0;     // threads the flood added while it was held
    int addedFds = 0;         // sockets of the library the flood added
    size_t bytesBack = 0;
    size_t bytesForth = 0;
    int rejoined = 0;         // connections the listener ended that were opened again
    // The process once the session stands: threads, virtual size (KiB),
    // mappings.
    int threadsAtSession = 0;
    long vmKibAtSession = 0;
    long rssKibAtSession = 0;
    int mapsAtSession = 0;
    void atSession()
    {
        threadsAtSession = taskCount();
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0)
                vmKibAtSession = std::atol(line.c_str() + 7);
            if (line.rfind("VmRSS:", 0) == 0)
                rssKibAtSession = std::atol(line.c_str() + 6);
        }
        std::ifstream maps("/proc/self/maps");
        mapsAtSession = 0;
        for (std::string line; std::getline(maps, line);)
            ++mapsAtSession;
    }
};

// What the connections ahead added while they were held: threads (the
// drip's own left out) and sockets of the library (the test's own left
// out), against the listening side's counts before they came.
void measureHeld(const Connectors& ahead, int listening, int sockets, Peak& held, Figures& f)
{
    held.sample(500ms);
    f.addedThreads = held.threads - listening - (ahead.dripping() ? 1 : 0);
    f.addedFds = held.fds - sockets - ahead.connected();
}

const std::string kForth = randomBytes(96 * 1024 + 5, 7);
const std::string kBack = randomBytes(64 * 1024 + 3, 8);

// The session carries data both ways, every byte in order.
void moveBothWays(CZKNet4& host, CZKNet4& viewer, Figures& f)
{
    const std::string forth = transfer(host, viewer, kForth);
    const std::string back = transfer(viewer, host, kBack);
    f.bytesForth = forth.size();
    f.bytesBack = back.size();
    EXPECT_EQ(sha256(forth), sha256(kForth));
    EXPECT_EQ(sha256(back), sha256(kBack));
}

std::string ownHostAddress()
{
    std::string a = ownAddress("127.0.0.2");
    a.back() = '3';
    return a;
}

// The stand-alone viewer: the library's host connects (waiting twice its
// connect time-out, 5 s) and the two move data both ways.
void standAloneRow(const ListenerCase& c, Ahead ahead, int count, Figures& f, Peak& held, int& listening)
{
    const std::string guid = std::string("{alone-") + c.name + "-" + std::to_string(count) + "}";
    LogSink viewerLog, hostLog;
    CZKNet4 viewer, host;
    viewer.SetLogFunction(LogSink::capture, &viewerLog);
    host.SetLogFunction(LogSink::capture, &hostLog);
    _tagSERVERLOGININFO_IN login{};
    login.product = 1001;
    put(login.GUID, guid);
    login.commMode = c.comm;
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    network.viewerPort = freeTcpPort();
    ASSERT_EQ(viewer.MakeSessionEx(login, network), 0) << viewerLog.all();
    const int port = viewer.GetListenPort();
    ASSERT_TRUE(waitForTcpPort(port, 10s, "127.0.0.1"));
    listening = taskCount();
    const int before = socketCount();
    Connectors ahead_(ahead, count, "127.0.0.1", port, openingFor(c, guid));
    EXPECT_EQ(ahead_.connected(), count);
    measureHeld(ahead_, listening, before, held, f);

    login.product = 1002;
    network.connectTimeout = 5;
    const auto start = Clock::now();
    f.honestRc = host.MakeSessionEx(login, network);
    EXPECT_EQ(f.honestRc, 0) << hostLog.all() << viewerLog.all();
    if (f.honestRc == 0) {
        EXPECT_TRUE(waitForStatus(viewer, 40404, 10s)) << viewerLog.all();
        f.msToSession = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        f.atSession();
        f.pathViewer = viewer.GetConnectPath();
        f.pathHost = host.GetConnectPath();
        moveBothWays(host, viewer, f);
    }
    f.rejoined = ahead_.rejoined();
    host.CloseSession();
    viewer.CloseSession();
}

// The viewer's direct-path listener: the library's host dials it (1 s to
// connect, its handshake's waits) while both log in through the gateway
// double; the path must be the host's dial, not the gateway.
void directViewerRow(const ListenerCase& c, Ahead ahead, int count, Figures& f, Peak& held, int& listening)
{
    Options knobs;
    knobs.end_to_end_tls = (c.comm & PD45_COMM_REALSSL) != 0;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const std::string guid = std::string("{direct-viewer-") + c.name + "-" + std::to_string(count) + "}";
    const std::string address = ownAddress("127.0.0.2");
    LogSink viewerLog, hostLog;
    CZKNet4 viewer, host;
    viewer.SetLogFunction(LogSink::capture, &viewerLog);
    host.SetLogFunction(LogSink::capture, &hostLog);
    _tagNETWORKINFO_IN viewerNet{};
    put(viewerNet.viewerAddr, address);
    viewerNet.viewerPort = freeTcpPortOn(address);
    ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, c.comm), viewerNet), 0) << viewerLog.all();
    ASSERT_TRUE(waitForTcpPort(viewerNet.viewerPort, 10s, address.c_str()));
    listening = taskCount();
    const int before = socketCount();
    Connectors ahead_(ahead, count, address, viewerNet.viewerPort, openingFor(c, guid));
    EXPECT_EQ(ahead_.connected(), count);
    measureHeld(ahead_, listening, before, held, f);

    _tagNETWORKINFO_IN hostNet{};
    put(hostNet.hostAddr, ownHostAddress());
    put(hostNet.viewerAddr, address);
    hostNet.viewerPort = viewerNet.viewerPort;
    const auto start = Clock::now();
    f.honestRc = host.MakeSessionEx(loginFor(1002, guid, port, c.comm), hostNet);
    ASSERT_EQ(f.honestRc, 0) << hostLog.all();
    const bool settled = waitForStatus(viewer, 40404, 30s) && waitForStatus(host, 40404, 30s);
    EXPECT_TRUE(settled) << viewerLog.all() << hostLog.all();
    f.msToSession = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    f.atSession();
    f.pathViewer = viewer.GetConnectPath();
    f.pathHost = host.GetConnectPath();
    EXPECT_EQ(f.pathViewer, 43002) << viewerLog.all();
    EXPECT_EQ(f.pathHost, 43002) << hostLog.all();
    if (settled) {
        moveBothWays(host, viewer, f);
    }
    f.rejoined = ahead_.rejoined();
    host.CloseSession();
    viewer.CloseSession();
}

// The host's direct-path listener: a viewer played here logs in through
// the gateway double, dials the host's listener with the viewer's head and
// GUID (over the comm mode's transport: the host is the TLS client) and
// waits for the echo as the library's dialer does (3 s for its length),
// then names that path and shakes hands on it.
void directHostRow(const ListenerCase& c, Ahead ahead, int count, Figures& f, Peak& held, int& listening)
{
    namespace gwt = curalis::testing::gateway::test;
    Options knobs;
    knobs.end_to_end_tls = (c.comm & PD45_COMM_REALSSL) != 0;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const std::string guid = std::string("{direct-host-") + c.name + "-" + std::to_string(count) + "}";
    const std::string address = ownHostAddress();
    GatewayPeer viewer;
    ASSERT_TRUE(viewer.logIn(port, guid, false, c.comm));
    LogSink hostLog;
    CZKNet4 host;
    host.SetLogFunction(LogSink::capture, &hostLog);
    _tagNETWORKINFO_IN hostNet{};
    put(hostNet.hostAddr, address);
    ASSERT_EQ(host.MakeSessionEx(loginFor(1002, guid, port, c.comm), hostNet), 0) << hostLog.all();
    const int hostPort = host.GetListenPort();
    ASSERT_TRUE(waitForTcpPort(hostPort, 10s, address.c_str())) << hostLog.all();
    listening = taskCount();
    const int before = socketCount();
    Connectors ahead_(ahead, count, address, hostPort, openingFor(c, guid));
    EXPECT_EQ(ahead_.connected(), count);
    measureHeld(ahead_, listening, before, held, f);

    const auto start = Clock::now();
    const LegKind kind = (c.comm & PD45_COMM_LOOKALIKE) ? LegKind::Lookalike : LegKind::Plain;
    gwt::TestClient dial(hostPort, kind, address);
    bool dialled = dial.ok() && (!(c.comm & PD45_COMM_REALSSL) || dial.StartTls(true));
    const std::string text = guid.substr(0, 48);
    const std::string proof = Ints({static_cast<int32_t>(text.size())}) + scrambled(text);
    dialled = dialled && dial.Send(Ints({8, 1005, 1, 4872}) + proof);
    const auto length = dialled ? dial.Recv(4, 3s) : std::nullopt;
    const auto echo = length ? dial.Recv(proof.size() - 4, 5s) : std::nullopt;
    dialled = length && echo && *length + *echo == proof;
    f.honestRc = dialled ? 0 : -1;
    EXPECT_TRUE(dialled) << hostLog.all();
    if (dialled) {
        ASSERT_TRUE(viewer.viewerToPath(43003));
        EXPECT_EQ(dial.Recv(12), Ints({4, 41012, 5})) << hostLog.all();
        ASSERT_TRUE(dial.Send(Ints({8, 41011, 0, 5}) + Ints({32, 41013, 120, 20, 1, 2, 60, 20, 4})));
        EXPECT_TRUE(waitForStatus(host, 40404, 20s)) << hostLog.all();
        f.msToSession = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        f.atSession();
        f.pathHost = host.GetConnectPath();
        f.pathViewer = 43003;
        EXPECT_EQ(f.pathHost, 43003) << hostLog.all();
        std::thread writer([&] {
            for (size_t done = 0; done < kForth.size();) {
                const size_t n = std::min<size_t>(40000, kForth.size() - done);
                if (host.Write(const_cast<char*>(kForth.data() + done), static_cast<int>(n)) != 0)
                    break;
                done += n;
            }
        });
        const auto forth = dial.Recv(kForth.size(), 30s);
        writer.join();
        f.bytesForth = forth ? forth->size() : 0;
        EXPECT_TRUE(forth && sha256(*forth) == sha256(kForth));
        std::string back;
        std::thread reader([&] {
            std::vector<char> buffer(65536);
            while (back.size() < kBack.size()) {
                const int n = host.Read(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0)
                    break;
                back.append(buffer.data(), static_cast<size_t>(n));
            }
        });
        const bool sent = dial.Send(kBack);
        if (!sent)
            host.CloseSession();
        reader.join();
        f.bytesBack = back.size();
        EXPECT_EQ(sha256(back), sha256(kBack));
    }
    f.rejoined = ahead_.rejoined();
    host.CloseSession();
}

const ListenerCase kListeners[] = {
    {"StandAlone", Side::StandAloneViewer, 0},      {"StandAloneRealTls", Side::StandAloneViewer, 4},
    {"DirectViewer", Side::DirectViewer, 0},         {"DirectViewerLookalike", Side::DirectViewer, 1},
    {"DirectViewerRealTls", Side::DirectViewer, 4}, {"DirectHost", Side::DirectHost, 0},
    {"DirectHostLookalike", Side::DirectHost, 1},    {"DirectHostRealTls", Side::DirectHost, 4},
};

class Pd45Listeners : public SessionFixture,
                      public ::testing::WithParamInterface<std::tuple<ListenerCase, Ahead, int>> {};

// Every listener of the library with connectors ahead of the honest peer
// that say nothing, drip their opening or stop halfway (1, 3 and 20 of
// them; and none, the honest life alone), or stop halfway and open again
// from their own address each time they are ended (4 and 20, as many as
// the race's slots and more): the honest peer gets through
// on the listener (the session is made, on the direct path where there is
// one) and the session carries data both ways; the connectors held add at
// most a handshake slot's thread and descriptor each, up to the race's
// slots; afterwards no thread or descriptor is left.
TEST_P(Pd45Listeners, HonestPeerGetsThroughConnectorsAhead)
{
    const auto& [c, ahead, count] = GetParam();
    // ThreadSanitizer starts a thread of its own with the process's first
    // one: made and joined here, the count starts with it.
    std::thread([] {}).join();
    baseline();
    const int fds = openDescriptorCount();
    Figures f;
    Peak held;
    int listening = 0;
    switch (c.side) {
    case Side::StandAloneViewer:
        standAloneRow(c, ahead, count, f, held, listening);
        break;
    case Side::DirectViewer:
        directViewerRow(c, ahead, count, f, held, listening);
        break;
    case Side::DirectHost:
        directHostRow(c, ahead, count, f, held, listening);
        break;
    }
    // A thread and a socket for each handshake the race runs, and one more
    // of each: the connection just accepted while the oldest handshake is
    // ended for it, and that handshake's thread, which the process may
    // still list for a moment after it was joined.
    EXPECT_LE(f.addedThreads, CAcceptRace::Slots + 1);
    EXPECT_LE(f.addedFds, CAcceptRace::Slots + 1);
    RecordProperty("honest_rc", f.honestRc);
    RecordProperty("path_viewer", f.pathViewer);
    RecordProperty("path_host", f.pathHost);
    RecordProperty("ms_to_session", std::to_string(f.msToSession));
    RecordProperty("threads_listening", listening - tasks_);
    RecordProperty("threads_added_by_connectors", f.addedThreads);
    RecordProperty("fds_added_by_connectors", f.addedFds);
    RecordProperty("threads_at_session", f.threadsAtSession - tasks_);
    RecordProperty("vm_kib_at_session", std::to_string(f.vmKibAtSession));
    RecordProperty("rss_kib_at_session", std::to_string(f.rssKibAtSession));
    RecordProperty("maps_at_session", f.mapsAtSession);
    RecordProperty("bytes_forth", std::to_string(f.bytesForth));
    RecordProperty("bytes_back", std::to_string(f.bytesBack));
    RecordProperty("rejoined", f.rejoined);
    expectNoThreadLeft();
    EXPECT_EQ(settle(openDescriptorCount, fds), fds);
}

std::string aheadName(Ahead a)
{
    switch (a) {
    case Ahead::None:
        return "Alone";
    case Ahead::Silent:
        return "Silent";
    case Ahead::Dripping:
        return "Dripping";
    case Ahead::HalfHandshake:
        return "Half";
    case Ahead::Rejoining:
        return "Rejoining";
    }
    return "?";
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<ListenerCase, Ahead, int>>& info)
{
    const auto& [c, ahead, count] = info.param;
    return std::string(c.name) + aheadName(ahead) + (count ? std::to_string(count) : "");
}

INSTANTIATE_TEST_SUITE_P(Honest, Pd45Listeners,
                         ::testing::Combine(::testing::ValuesIn(kListeners), ::testing::Values(Ahead::None),
                                            ::testing::Values(0)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(Ahead, Pd45Listeners,
                         ::testing::Combine(::testing::ValuesIn(kListeners),
                                            ::testing::Values(Ahead::Silent, Ahead::Dripping, Ahead::HalfHandshake),
                                            ::testing::Values(1, 3, 20)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(Rejoining, Pd45Listeners,
                         ::testing::Combine(::testing::ValuesIn(kListeners), ::testing::Values(Ahead::Rejoining),
                                            ::testing::Values(4, 20)),
                         rowName);

} // namespace
