// What a peer sends can neither grow the session's memory past a bound nor
// change what the session is. One table floods, from a peer played byte by
// byte, each piece of state that what a peer sends can grow (the table in
// docs/pd45.md, row for row) and lets an honest peer just inside its cap
// through; another changes, at a re-login, each value of the path
// handshake and of the gateway's answers that the session was built on.
#include "SessionTestSupport.h"

#include "GatewayPeer.h"
#include "GatewayServer.h"
#include "ProxyRelay.h"
#include "ReconnectNet.h"
#include "SSLNet.h"
#include "ServerSession.h"

#include "LoopbackServer.h"

#include <future>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Head = ReconnectNet::Head;

// ------------------------------------------------------------ raw lines

bool sendAll(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Exactly n bytes, or nothing when the line ends or the time runs out.
std::optional<std::string> recvExact(int fd, size_t n, std::chrono::milliseconds limit)
{
    std::string out;
    const auto end = Clock::now() + limit;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        char buffer[65536];
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0)
            return std::nullopt;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

int queued(int fd, unsigned long request)
{
    int n = -1;
    return ioctl(fd, request, &n) == 0 ? n : -1;
}

Head headOf(const std::string& bytes)
{
    Head h;
    std::memcpy(&h, bytes.data(), 16);
    return h;
}

// The peer's part of the path handshake, as a viewer sends it: its
// reconnect mode and version, the host's seven reconnect times (9003,
// 9004, 9008, 9009, 9005, 9010, 9011), the recording flag on channel 1.
struct ViewerPart {
    int32_t mode = 1;
    int32_t version = 5;
    std::vector<int32_t> times = {20, 10, 0, 1, 30, 1, 1};
    std::optional<int32_t> recording;

    std::string bytes() const
    {
        std::string out = Ints({8, 41011, mode, version});
        if (version >= 1) {
            out += Ints({32, 41013});
            for (int32_t t : times)
                out += Ints({t});
        }
        if (recording)
            out += Ints({8, 41014, *recording});
        return out;
    }
};

// A host of the library against a viewer played byte by byte through the
// gateway double. The viewer logs in first (the double pairs a host with a
// viewer of its session), then the host.
struct HostSide {
    LogSink log;
    StateRecorder states;
    CZKNet4 host;

    void make(int port, const std::string& guid, int channel = 0)
    {
        host.SetLogFunction(LogSink::capture, &log);
        host.SetReConnectStateCallbackFuncEx(StateRecorder::callback, &states);
        host.EnforceGateway();
        _tagNETWORKINFO_IN network{};
        put(network.hostAddr, "127.0.0.3");
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, guid, port, 0, channel), network), 0) << log.all();
    }
};

// The raw viewer's part on the gateway path, from its login (again after a
// cut: reconnect above 0) to its part of the path handshake; `loggedIn`
// runs once it is logged in (the first time, the host logs in then).
void viewerOnTheGateway(GatewayPeer& viewer, int port, const std::string& guid, int reconnect, int channel,
                        const ViewerPart& part, const std::function<void()>& loggedIn = {})
{
    ASSERT_TRUE(viewer.logIn(port, reconnect ? "[re]-" + guid : guid, false, 0, channel, reconnect));
    if (loggedIn) {
        ASSERT_NO_FATAL_FAILURE(loggedIn());
    }
    ASSERT_TRUE(viewer.viewerToPath());
    ASSERT_EQ(viewer.recv(12), Ints({4, 41012, 5}));
    ASSERT_TRUE(viewer.send(part.bytes()));
}

// The raw viewer's part of a resume in which nothing waits on either side:
// the host reports nothing received and resends nothing.
void emptyResume(GatewayPeer& viewer)
{
    EXPECT_EQ(viewer.recv(16), GatewayPeer::head(0, 0, 0, 0));
    ASSERT_TRUE(viewer.send(GatewayPeer::head(7, 0, 0, 0) + GatewayPeer::head(0, 0, 0, 0)));
    EXPECT_EQ(viewer.recv(16), GatewayPeer::head(7, 0, 0, 0));
}

// The next data body on a raw line (keep-alive heads skipped).
std::optional<std::string> dataBody(GatewayPeer& peer)
{
    for (;;) {
        const auto head = peer.recv(16);
        if (!head)
            return std::nullopt;
        const Head h = headOf(*head);
        if (h.type == 4)
            continue;
        if (h.type != 0 || h.len < 0)
            return std::nullopt;
        return h.len ? peer.recv(static_cast<size_t>(h.len)) : std::string();
    }
}

class Pd45Hostile : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        ReconnectNet::SetPausePercent(20);
        // ThreadSanitizer starts a thread of its own with the process's
        // first one: made and joined here, the count starts with it.
        std::thread([] {}).join();
        baseline();
    }
    void TearDown() override
    {
        ReconnectNet::SetPausePercent(100);
        ReconnectNet::SetHeldForHostMaxForTests(0);
    }
};

// ============================================================ state a peer grows

// A viewer played byte by byte that the host reaches on a direct path
// (43002): it listens on an address of its own with a small receive
// buffer, answers the host's direct-peer handshake, names the path through
// its gateway leg and does its part of the path handshake on the direct
// line.
struct DirectViewer {
    GatewayPeer gateway;
    std::string address = ownAddress("127.0.0.2");
    int port = 0;
    int listener = -1;
    int line = -1;

    ~DirectViewer()
    {
        if (line >= 0)
            close(line);
        if (listener >= 0)
            close(listener);
    }
    bool listen()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1, small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Inherited by the accepted line: the host's writes find little room.
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t length = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    // The host's connection and its proof {8, 1004, 0, 1588}, L, the
    // scrambled GUID, echoed as it came.
    bool acceptHost(const std::string& guid)
    {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        line = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const auto head = recvExact(line, 20, 10s);
        if (!head || head->substr(0, 16) != Ints({8, 1004, 0, 1588}))
            return false;
        const int32_t length = GatewayPeer::intAt(*head, 16);
        if (length != static_cast<int32_t>(std::min<size_t>(guid.size(), 48)))
            return false;
        const auto proof = recvExact(line, static_cast<size_t>(length), 10s);
        std::string text = proof.value_or("");
        Scramble(text, 0x5A);
        return text == guid.substr(0, 48) && sendAll(line, head->substr(16) + *proof);
    }
};

// The host's settled line: what waits in its send queue (SIOCOUTQ) and
// what its protocol reader has not read yet (FIONREAD).
int hostFd(CZKNet4& host) { return host.GetSocketFD(); }

// The session ends from the peer's side: its normal-end request, taken by
// whichever reader of the host meets it (the reconnect status reads 3).
void peerEnds(GatewayPeer& peer, CZKNet4& session)
{
    ASSERT_TRUE(peer.send(GatewayPeer::head(5, 0, 0, 0)));
    EXPECT_EQ(settle([&] { return reconnectStatus(session); }, 3), 3);
}

// The host of the library on a direct path (43002) to the viewer played
// byte by byte, the tunnel settled.
void directSession(GatewayServer& gateway, HostSide& side, DirectViewer& viewer, const std::string& guid)
{
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(viewer.listen());
    ASSERT_TRUE(viewer.gateway.logIn(port, guid, false, 0));
    side.host.SetLogFunction(LogSink::capture, &side.log);
    _tagNETWORKINFO_IN network{};
    put(network.hostAddr, "127.0.0.3");
    put(network.viewerAddr, viewer.address);
    network.viewerPort = viewer.port;
    ASSERT_EQ(side.host.MakeSessionEx(loginFor(1002, guid, port, 0), network), 0) << side.log.all();
    ASSERT_TRUE(viewer.acceptHost(guid)) << side.log.all();
    ASSERT_TRUE(viewer.gateway.viewerToPath(43002));
    ASSERT_EQ(recvExact(viewer.line, 12, 10s), Ints({4, 41012, 5}));
    ASSERT_TRUE(sendAll(viewer.line, ViewerPart{}.bytes()));
    ASSERT_TRUE(waitForStatus(side.host, 40404, 20s)) << side.log.all();
    ASSERT_EQ(side.host.GetConnectPath(), 43002);
}

// Control answers wait for the wire while the host's program writes: its
// Write holds the wire in a write the peer does not take. Each checkpoint
// request (1) and line check (3) the peer sends meanwhile was queued an
// answer of its own (one per request, without end; heads that ask for no
// answer, 4, queued nothing). Now one waiting answer of each kind stands
// for the later ones, the checkpoint answer with the newest number. The
// honest peer asks for one checkpoint and gets its answer once the wire is
// free.
void controlAnswers(bool flood)
{
    GatewayServer gateway;
    HostSide side;
    DirectViewer viewer;
    ASSERT_NO_FATAL_FAILURE(
        directSession(gateway, side, viewer, flood ? "{control-flood}" : "{control-honest}"));

    // The host's program writes one whole piece the peer does not take.
    ASSERT_EQ(side.host.SetSendBufferSize(4096), 0);
    std::string piece(ReconnectNet::PieceMax, 'd');
    auto writing = std::async(std::launch::async,
                              [&] { return side.host.Write(piece.data(), static_cast<int>(piece.size())); });
    ASSERT_EQ(writing.wait_for(500ms), std::future_status::timeout) << "the write did not wait for the peer";
    // Its bytes wait in the send queue (on a loaded machine the writing
    // thread may not have written yet when the wait above ends).
    ASSERT_EQ(settle([&] { return queued(hostFd(side.host), SIOCOUTQ) > 0 ? 1 : 0; }, 1, 10s), 1);

    const int requests = flood ? 3000 : 1;
    std::string heads;
    for (int i = 1; i <= requests; ++i) {
        heads += GatewayPeer::head(1, i, 0, 0);
        if (flood)
            heads += GatewayPeer::head(3, 0, 0, 0) + GatewayPeer::head(4, 0, 0, 0) + GatewayPeer::head(2, i, 0, 0);
    }
    ASSERT_TRUE(sendAll(viewer.line, heads));
    // The host's protocol reader takes every head while the write waits.
    EXPECT_EQ(settle([&] { return queued(hostFd(side.host), FIONREAD); }, 0, 20s), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(writing.wait_for(0ms), std::future_status::timeout);

    // The peer takes what waits: the piece (after a keep-alive written
    // before it, maybe), then the answers.
    std::optional<std::string> head;
    do
        head = recvExact(viewer.line, 16, 20s);
    while (head && headOf(*head).type == 4);
    ASSERT_EQ(head, GatewayPeer::head(0, 0, 1, ReconnectNet::PieceMax));
    EXPECT_EQ(recvExact(viewer.line, piece.size(), 20s), piece);
    EXPECT_EQ(writing.get(), 0);
    std::vector<int32_t> checkpointAnswers;
    int lineAnswers = 0;
    while (const auto head = recvExact(viewer.line, 16, 1s)) {
        const Head h = headOf(*head);
        if (h.type == 2)
            checkpointAnswers.push_back(h.QC);
        else if (h.type == 4)
            ++lineAnswers;
        else
            ADD_FAILURE() << "head of type " << h.type;
    }
    EXPECT_EQ(checkpointAnswers, std::vector<int32_t>{requests});
    // The waiting line-check answer (or keep-alive), and a keep-alive
    // written after the wire was free.
    EXPECT_LE(lineAnswers, 3);
    // The peer ends the session.
    ASSERT_TRUE(sendAll(viewer.line, GatewayPeer::head(5, 0, 0, 0)));
    EXPECT_EQ(recvExact(viewer.line, 16, 10s), GatewayPeer::head(6, 0, 0, 0));
    side.host.CloseSession();
}

// The held-bytes rows' session: the protocol reader's cap lowered to
// `cap`, the host of the library against a viewer played byte by byte, the
// tunnel settled.
void heldBytesSession(int cap, GatewayServer& gateway, HostSide& side, GatewayPeer& viewer, const std::string& guid)
{
    ReconnectNet::SetHeldForHostMaxForTests(cap);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(viewerOnTheGateway(viewer, port, guid, 0, 0, ViewerPart{}, [&] { side.make(port, guid); }));
    ASSERT_TRUE(waitForStatus(side.host, 40404, 20s)) << side.log.all();
}

// What the host's program reads until it has `size` bytes or a read fails.
std::string readAll(CZKNet4& host, size_t size)
{
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < size) {
        const int n = host.Read(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            ADD_FAILURE() << "a read answered " << n << " after " << got.size() << " bytes";
            break;
        }
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    return got;
}

// Bytes the protocol reader takes for a host that does not read stop at
// their cap (lowered to 128 KiB; one read of at most 64 KiB may pass it):
// the rest waits with the peer, and the host reads every byte in order
// once it reads. The honest peer sends just the cap, all of it held.
void heldForTheHost(bool flood)
{
    const int cap = 128 * 1024;
    GatewayServer gateway;
    HostSide side;
    GatewayPeer viewer;
    ASSERT_NO_FATAL_FAILURE(heldBytesSession(cap, gateway, side, viewer, flood ? "{held-flood}" : "{held-honest}"));

    const std::string data = randomBytes(flood ? 4 * cap : cap, 31);
    std::string packets;
    for (size_t at = 0, nb = 1; at < data.size(); at += 65536, ++nb)
        packets += GatewayPeer::packet(static_cast<int32_t>(nb), data.substr(at, 65536));
    auto sending = std::async(std::launch::async, [&] { return viewer.send(packets); });
    // Held for the host: IsReadable answers what is held.
    const int reached = settle([&] { return std::min(side.host.IsReadable(0, 0), cap); }, cap, 15s);
    EXPECT_EQ(reached, cap) << side.log.all();
    // The reader had time for three more reads: it took none past the cap.
    if (flood)
        std::this_thread::sleep_for(400ms);
    const int held = side.host.IsReadable(0, 0);
    EXPECT_GE(held, cap);
    EXPECT_LT(held, cap + ReconnectNet::ReadStep);
    if (!flood) {
        EXPECT_EQ(held, cap);
    }

    const std::string got = readAll(side.host, data.size());
    EXPECT_TRUE(sending.get());
    EXPECT_EQ(sha256(got), sha256(data));
    peerEnds(viewer, side.host);
    side.host.CloseSession();
}

// The heads that come on a raw line within `limit`; the bodies of data
// packets go to `bodies`.
std::vector<Head> headsWithin(GatewayPeer& peer, std::chrono::milliseconds limit, std::string* bodies = nullptr)
{
    std::vector<Head> heads;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        const auto bytes = peer.recv(16, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!bytes)
            break;
        heads.push_back(headOf(*bytes));
        if (heads.back().type != 0 || heads.back().len <= 0)
            continue;
        const auto body = peer.recv(static_cast<size_t>(heads.back().len));
        if (!body)
            break;
        if (bodies)
            *bodies += *body;
    }
    return heads;
}

// While the host's own writer waits for its checkpoint answer, which comes
// behind the peer's data, the protocol reader reads past its cap, up to
// HeldMax less one read, and answers no checkpoint request read past the
// cap: the host's program answers the newest once it has read below the
// cap. A peer that withholds the answer and floods meets HeldMax; the
// honest peer sends a queue's worth after the last answer it got, then its
// request, all of it held, and answers the host's request.
void heldForAWaitingWriter(bool flood)
{
    GatewayServer gateway;
    HostSide side;
    GatewayPeer viewer;
    ASSERT_NO_FATAL_FAILURE(
        heldBytesSession(128 * 1024, gateway, side, viewer, flood ? "{writer-flood}" : "{writer-honest}"));

    // The host's second write asks for a checkpoint and waits for it.
    const std::string mine = randomBytes(1200000, 33);
    auto writing = std::async(std::launch::async, [&] {
        return side.host.Write(const_cast<char*>(mine.data()), 600000) == 0 &&
               side.host.Write(const_cast<char*>(mine.data()) + 600000, 600000) == 0;
    });
    EXPECT_EQ(dataBody(viewer), mine.substr(0, 600000));
    std::optional<std::string> request;
    while ((request = viewer.recv(16)) && headOf(*request).type == 4) {
    }
    EXPECT_EQ(request, GatewayPeer::head(1, 1, 0, 0));

    // Flood: past HeldMax, with two requests in it past the cap. Honest: a
    // queue's worth, then one request.
    const size_t size = flood ? ReconnectNet::HeldMax() + 4 * ReconnectNet::ReadStep : 960000;
    const std::string data = randomBytes(size, 34);
    std::string packets;
    int32_t nb = 1;
    for (size_t at = 0; at < data.size(); at += 65536, ++nb) {
        packets += GatewayPeer::packet(nb, data.substr(at, 65536));
        if (flood && (nb == 8 || nb == 16))
            packets += GatewayPeer::head(1, nb, 0, 0);
    }
    if (!flood)
        packets += GatewayPeer::head(1, 1, 0, 0);
    auto sending = std::async(std::launch::async, [&] { return viewer.send(packets); });
    const size_t most = flood ? ReconnectNet::HeldMax() - ReconnectNet::ReadStep : size;
    EXPECT_EQ(settle([&] { return static_cast<int>(std::min<size_t>(side.host.IsReadable(0, 0), most)); },
                     static_cast<int>(most), 15s),
              static_cast<int>(most))
        << side.log.all();
    // No answer to a request read past the cap (the keep-alive goes on).
    std::vector<Head> heads = headsWithin(viewer, 500ms);
    EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [](const Head& h) { return h.type != 4; }), 0);
    const size_t held = static_cast<size_t>(side.host.IsReadable(0, 0));
    EXPECT_GE(held, most);
    EXPECT_LE(held, flood ? ReconnectNet::HeldMax() : size);

    // The peer answers: the write goes on. The host reads every byte; its
    // answer, to the newest request, comes once it has read below the cap.
    ASSERT_TRUE(viewer.send(GatewayPeer::head(2, 1, 0, 0)));
    const std::string got = readAll(side.host, data.size());
    EXPECT_TRUE(writing.get());
    EXPECT_TRUE(sending.get());
    EXPECT_EQ(sha256(got), sha256(data));
    // The rest of the host's bytes and its answer, in either order.
    std::string rest;
    heads = headsWithin(viewer, 1s, &rest);
    EXPECT_TRUE(rest == mine.substr(600000));
    std::vector<int32_t> answers;
    for (const Head& h : heads)
        if (h.type == 2)
            answers.push_back(h.QC);
    EXPECT_EQ(answers, std::vector<int32_t>{flood ? 16 : 1});
    peerEnds(viewer, side.host);
    side.host.CloseSession();
}

// A resume adds the peer's resent bytes to those kept for the host. Each
// run is within a full resend queue and a piece, and the runs of one resume
// were added run after run, without end: now the bytes kept for the host
// stay within HeldMax (the reader's cap, one read and one run), past which
// the resume is refused and the reconnection ends (state 3). The honest
// peer resends one run of the largest size, all of which the host reads.
void resumeRuns(bool flood)
{
    ReconnectNet::SetHeldForHostMaxForTests(256 * 1024);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const std::string guid = flood ? "{runs-flood}" : "{runs-honest}";
    HostSide side;
    {
        GatewayPeer viewer;
        ASSERT_NO_FATAL_FAILURE(
            viewerOnTheGateway(viewer, port, guid, 0, 0, ViewerPart{}, [&] { side.make(port, guid); }));
        ASSERT_TRUE(waitForStatus(side.host, 40404, 20s)) << side.log.all();
        ASSERT_EQ(gateway.CutAll(), 1);
    }
    ASSERT_TRUE(side.states.waitCount(1, 1, 20s)) << side.log.all();
    GatewayPeer viewer;
    ASSERT_NO_FATAL_FAILURE(viewerOnTheGateway(viewer, port, guid, 1, 0, ViewerPart{}));
    // The host reports first: nothing received.
    EXPECT_EQ(viewer.recv(16), GatewayPeer::head(0, 0, 0, 0));
    const int run = flood ? 1 << 20 : ReconnectNet::ResendRunMax;
    const std::string bytes = randomBytes(static_cast<size_t>(run), 32);
    // Each head and each run is acknowledged, or the host has given up.
    auto acknowledged = [&](int32_t length) {
        for (const auto end = Clock::now() + 10s; Clock::now() < end && side.states.count(3) == 0;)
            if (const auto ack = viewer.recv(16, 50ms))
                return *ack == GatewayPeer::head(0, 0, 0, length);
        return false;
    };
    int taken = 0;
    for (int k = 1; k <= (flood ? 4 : 1); ++k) {
        ASSERT_TRUE(viewer.send(GatewayPeer::head(0, 0, k, run)));
        if (!acknowledged(16))
            break;
        ASSERT_TRUE(viewer.send(bytes));
        if (!acknowledged(run))
            break;
        ++taken;
    }
    if (taken == (flood ? 4 : 1)) {
        ASSERT_TRUE(viewer.send(GatewayPeer::head(7, 0, 0, 0) + GatewayPeer::head(0, 0, 0, 0)));
        EXPECT_EQ(viewer.recv(16), GatewayPeer::head(7, 0, 0, 0));
    }
    if (flood) {
        // Two runs fit with what the reader may hold; the third does not.
        EXPECT_EQ(taken, 2);
        ASSERT_TRUE(side.states.waitCount(3, 1, 20s)) << side.log.all();
        EXPECT_EQ(side.states.all(), (std::vector<int>{1, 3}));
        EXPECT_TRUE(side.log.waitFor("too big memory #4(q_buf)", 5s));
        EXPECT_EQ(side.log.count("too big memory #4(q_buf)"), 1u);
        EXPECT_EQ(side.host.IsReadable(0, 0), 2 << 20);
        EXPECT_LE(static_cast<size_t>(side.host.IsReadable(0, 0)), ReconnectNet::HeldMax());
    } else {
        ASSERT_TRUE(side.states.waitCount(2, 1, 20s)) << side.log.all();
        std::string got;
        std::vector<char> buffer(65536);
        while (got.size() < bytes.size()) {
            const int n = side.host.Read(buffer.data(), static_cast<int>(buffer.size()));
            ASSERT_GT(n, 0);
            got.append(buffer.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(sha256(got), sha256(bytes));
        peerEnds(viewer, side.host);
    }
    side.host.CloseSession();
}

// A path whose reads serve `incoming` (always readable while bytes wait).
struct ScriptedPath {
    std::string incoming;
    size_t at = 0;
    static int read(void* context, char* buffer, int length)
    {
        auto* p = static_cast<ScriptedPath*>(context);
        const size_t n = std::min(static_cast<size_t>(length), p->incoming.size() - p->at);
        std::memcpy(buffer, p->incoming.data() + p->at, n);
        p->at += n;
        return static_cast<int>(n);
    }
    static int write(void*, char*, int) { return 0; }
    static int readable(void* context, int, int)
    {
        auto* p = static_cast<ScriptedPath*>(context);
        return p->at < p->incoming.size() ? 1 : 0;
    }
};

// An encrypted block holds at most 4096 bytes of plaintext (its ciphertext
// padded to 16): a longer length is refused before any of the block is
// read. The honest peer's block of 4096 is read whole.
void encryptedBlock(bool flood)
{
    const char* guid = "{block-stream}";
    CZKNet4 session;
    char key[] = "on";
    session.SetEncKey(key, 2);
    _tagSERVERLOGININFO_IN login{};
    login.product = PD45_PRODUCT_RDESKTOP;
    put(login.GUID, guid);
    ASSERT_EQ(session.MakeSessionEx(login, _tagNETWORKINFO_IN{}), 0);
    ScriptedPath path;
    session.InstallIo(&path, ScriptedPath::read, ScriptedPath::write, ScriptedPath::readable);
    char sessionKey[32];
    session.sessionKey(sessionKey);
    const int32_t length = flood ? CZKNet4::BlockMax + 1 : CZKNet4::BlockMax;
    const std::string plain = randomBytes(static_cast<size_t>(length), 33);
    std::string padded = plain;
    padded.resize((padded.size() + 15) / 16 * 16, '\0');
    path.incoming = Ints({length}) + aes256Ecb(std::string(sessionKey, 32), padded, true);
    std::vector<char> buffer(8192);
    if (flood) {
        EXPECT_EQ(session.Read(buffer.data(), static_cast<int>(buffer.size())), -7);
        EXPECT_EQ(path.at, 4u);
        return;
    }
    std::string got;
    while (got.size() < plain.size()) {
        const int n = session.Read(buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_GT(n, 0);
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, plain);
}

// The look-alike transport keeps what it reads in a receive buffer of its
// own size and hands out a record's data of at most 4096 bytes: a record
// that names more is refused (-103). The honest peer's 4096 are read.
void lookalikeRecord(bool flood)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string data = randomBytes(flood ? 4097 : 4096, 34);
    const int length = static_cast<int>(4 + data.size());
    std::string record = {23, 3, 1, static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    record += Ints({0}) + data;
    ASSERT_TRUE(sendAll(fds[1], record));
    {
        CSSLNet net;
        net.Setfd(fds[0]);
        char buffer[8192];
        if (flood) {
            EXPECT_EQ(net.Read(buffer, sizeof buffer), -103);
        } else {
            std::string got;
            while (got.size() < data.size()) {
                const int n = net.Read(buffer, sizeof buffer);
                ASSERT_GT(n, 0);
                got.append(buffer, static_cast<size_t>(n));
            }
            EXPECT_EQ(got, data);
        }
    }
    close(fds[1]);
}

// A lone viewer whose login the gateway double answers with `answer`.
struct AnsweredViewer {
    GatewayServer gateway;
    LogSink log;
    CZKNet4 viewer;

    explicit AnsweredViewer(const std::string& answer) : gateway(Options{.answer = answer}) {}
    ~AnsweredViewer() { viewer.CloseSession(); }
    int make(int comm)
    {
        const int port = gateway.Start();
        if (port <= 0)
            return -100;
        viewer.SetLogFunction(LogSink::capture, &log);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        return viewer.MakeSessionEx(loginFor(1001, "{answered}", port, comm), network);
    }
};

// A real-TLS login result is read into memory of its own length, at most
// 1024000 bytes: one that names more fails the login (last error 73)
// before anything is allocated. The honest gateway's result of exactly
// 1024000 bytes (a sub-message carrying the rest) logs the viewer in.
void loginResult(bool flood)
{
    std::string result;
    if (flood) {
        result = Ints({CServerSession::ResultMax + 1, 40121, 3});
    } else {
        const int32_t filler = CServerSession::ResultMax - 12 - 8 - 8;
        result = Ints({CServerSession::ResultMax, 40121, 3, filler, 40141}) + std::string(filler, '\0') +
                 Ints({0, 40199});
    }
    ASSERT_EQ(result.size(), flood ? 12u : static_cast<size_t>(CServerSession::ResultMax));
    AnsweredViewer lone(result);
    EXPECT_EQ(lone.make(4), flood ? -1 : 0) << lone.log.all();
    if (flood) {
        EXPECT_TRUE(lone.log.waitFor("Server login-result length error", 5s));
    } else {
        EXPECT_EQ(lone.log.count("Server login-result length error"), 0u);
    }
}

// Gateway frames the path thread reads (echo answers, the host's
// addresses) carry at most 256 bytes: a longer one ends the path thread
// (40403) before its body is read. The honest gateway's echo answer of 256
// bytes is read and the viewer goes on waiting for its host.
void gatewayFrame(bool flood)
{
    const int32_t length = CServerSession::FrameBodyMax + (flood ? 1 : 0);
    AnsweredViewer lone(Ints({4, 40121, 3, length, 41001}) + std::string(static_cast<size_t>(length), 'e'));
    ASSERT_EQ(lone.make(0), 0) << lone.log.all();
    if (flood) {
        EXPECT_TRUE(waitForStatus(lone.viewer, 40403, 10s)) << lone.log.all();
        EXPECT_TRUE(lone.log.waitFor("step: protocol head recv fail: -2", 5s)) << lone.log.all();
    } else {
        // An echo of its own is answered after the frame: nothing ended.
        EXPECT_TRUE(lone.gateway.WaitForEvents(Event::Kind::Echo, 1, 10s));
        EXPECT_EQ(lone.viewer.GetTunnelStatus(), 40402);
        EXPECT_EQ(lone.log.count("protocol head recv fail"), 0u);
    }
}

// Bytes offered to a listener and what comes back before it closes.
std::string offered(const std::string& address, int port, const std::string& bytes, size_t expect)
{
    const int fd = connectTo(address.c_str(), port);
    if (fd < 0)
        return "no connection";
    sendAll(fd, bytes);
    std::string got = recvExact(fd, expect, 5s).value_or("");
    close(fd);
    return got;
}

std::string scrambled(std::string text)
{
    Scramble(text, 0x5A);
    return text;
}

// A direct-peer connector's proof carries at most 48 characters of the
// GUID: a longer length is refused before any byte of it is read (the
// connection dropped, the next one taken). The honest host's 48 are echoed.
void directPeerProof(bool flood)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const std::string guid = "{" + std::string(50, 'p') + "}";
    const std::string address = ownAddress("127.0.0.2");
    const int viewerPort = freeTcpPortOn(address);
    LogSink log;
    CZKNet4 viewer;
    viewer.SetLogFunction(LogSink::capture, &log);
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, address);
    network.viewerPort = viewerPort;
    ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, 0), network), 0);
    ASSERT_TRUE(waitForTcpPort(viewerPort, 10s, address.c_str()));
    const std::string text = guid.substr(0, flood ? 49 : 48);
    const std::string proof = Ints({static_cast<int32_t>(text.size())}) + scrambled(text);
    const std::string back = offered(address, viewerPort, Ints({8, 1004, 0, 1588}) + proof, proof.size());
    EXPECT_EQ(back, flood ? "" : proof);
    if (flood) {
        EXPECT_TRUE(log.waitFor("res  : handshake head len err", 5s));
    } else {
        EXPECT_EQ(log.count("res  : handshake head len err"), 0u);
    }
    viewer.CloseSession();
}

// The stand-alone handshake's identifier is at most 48 bytes: a longer
// length is refused before its bytes are read. The honest host's 48 are
// echoed.
void standAloneProof(bool flood)
{
    const std::string identifier(48, 's');
    const int port = freeTcpPort();
    LogSink log;
    CZKNet4 viewer;
    viewer.SetLogFunction(LogSink::capture, &log);
    _tagSERVERLOGININFO_IN login{};
    login.product = 1001;
    put(login.GUID, identifier);
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    network.viewerPort = port;
    ASSERT_EQ(viewer.MakeSessionEx(login, network), 0) << log.all();
    ASSERT_TRUE(waitForTcpPort(port, 10s, "127.0.0.1"));
    const std::string text = flood ? identifier + "s" : identifier;
    const std::string hello = Ints({static_cast<int32_t>(text.size()), 1}) + scrambled(text);
    const int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, hello));
    EXPECT_EQ(recvExact(fd, hello.size(), 5s).value_or(""), flood ? "" : hello) << log.all();
    if (flood) {
        EXPECT_EQ(viewer.GetTunnelStatus(), 40402);
    } else {
        EXPECT_TRUE(waitForStatus(viewer, 40404, 5s));
    }
    viewer.CloseSession();
    close(fd);
}

// A proxy's answer head is read up to 64 KiB: a longer one fails the
// tunnel. The honest proxy's head of exactly 64 KiB opens it.
void proxyAnswer(bool flood)
{
    // Seven filler lines of 8007 bytes; the status line's reason takes the
    // rest (a line stays within its 16 KiB).
    const size_t size = kProxyMaxHeaderBytes + (flood ? 1 : 0);
    std::string fill;
    for (int n = 0; n < 7; ++n)
        fill += "X-" + std::to_string(n) + ": " + std::string(8002, 'f') + "\r\n";
    const std::string statusLine = "HTTP/1.0 200 ";
    const std::string head =
        statusLine + std::string(size - statusLine.size() - 2 - fill.size() - 2, 'r') + "\r\n" + fill + "\r\n";
    ASSERT_EQ(head.size(), size);
    LoopbackServer proxy([&](int fd, const std::atomic<bool>& stopping) {
        std::string request;
        char buffer[4096];
        while (!stopping && request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        sendAll(fd, head);
        while (!stopping && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    char host[] = "127.0.0.1", ws[] = "ws", domain[] = "d", user[] = "", password[] = "", destination[] = "127.0.0.1";
    unsigned status = 0;
    const int fd = ConnectProxyForRelayEx(host, static_cast<unsigned>(proxy.port()), ws, domain, user, password,
                                          destination, 443, &status, 0);
    if (flood) {
        EXPECT_EQ(fd, 0);
    } else {
        EXPECT_GT(fd, 0);
        EXPECT_EQ(status, 200u);
        if (fd > 0)
            close(fd);
    }
}

struct GrowthCase {
    const char* name;
    void (*run)(bool flood);
};

const GrowthCase growthCases[] = {
    {"ControlAnswers", controlAnswers},   {"HeldForTheHost", heldForTheHost},   {"HeldForAWaitingWriter", heldForAWaitingWriter},
    {"ResumeRuns", resumeRuns},
    {"EncryptedBlock", encryptedBlock},   {"LookalikeRecord", lookalikeRecord}, {"LoginResult", loginResult},
    {"GatewayFrame", gatewayFrame},       {"DirectPeerProof", directPeerProof}, {"StandAloneProof", standAloneProof},
    {"ProxyAnswer", proxyAnswer},
};

class Pd45PeerGrowth : public Pd45Hostile, public ::testing::WithParamInterface<std::tuple<GrowthCase, bool>> {};

// Each row of docs/pd45.md's table of state a peer grows: a hostile peer
// past the cap meets it, an honest one just inside gets through; no
// thread of the session is left.
TEST_P(Pd45PeerGrowth, CapHoldsAndAnHonestPeerGetsThrough)
{
    const auto& [row, flood] = GetParam();
    ASSERT_NO_FATAL_FAILURE(row.run(flood));
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Rows, Pd45PeerGrowth, ::testing::Combine(::testing::ValuesIn(growthCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Flood" : "Honest");
                         });

// The bytes kept for the host while the protocol reader keeps adding and
// the host keeps taking, never all of them: the storage stays within
// twice what waits and one step, and the bytes come out in order. The
// taken bytes stayed until the host had taken every one (a host reading
// slower than the reader adds grew the storage by all it ever read).
TEST(Pd45HeldBytes, StorageStaysWithinTwiceWhatWaits)
{
    ReconnectNet::HeldBytes held;
    const std::string stream = randomBytes(8 << 20, 35);
    std::string out;
    std::vector<char> buffer(65536);
    size_t added = 0, most = 0;
    while (out.size() < stream.size()) {
        if (added < stream.size() && held.size() < (1 << 20)) {
            const size_t n = std::min<size_t>(65536, stream.size() - added);
            held.append(stream.data() + added, n);
            added += n;
        }
        const size_t n = held.take(buffer.data(), 40000);
        out.append(buffer.data(), n);
        most = std::max(most, held.storage());
        ASSERT_LE(held.storage(), 2 * held.size() + ReconnectNet::HeldBytes::BlockSize + 65536)
            << "after " << out.size() << " bytes";
    }
    EXPECT_EQ(sha256(out), sha256(stream));
    EXPECT_EQ(held.size(), 0u);
    EXPECT_LE(most, size_t{3} << 20);
}

// The bytes the protocol reader holds for a writer waiting for its
// checkpoint answer, in the shape of a peer that floods 4 KiB packets
// meanwhile (at the test's cap): the reader fills up to HeldMax less one
// read, the program reads nothing, then 4 KiB at a time while the reader
// tops them up again, then everything. The storage at its peak stays within
// HeldMax and two blocks, and once the program has taken every byte it is
// given back. In one buffer, which grew by doubling and let go of taken
// bytes only by moving the rest to its front, it reached 8 MiB for the
// 2.2 MB held here and kept them after the drain.
TEST(Pd45HeldBytes, StorageNearHeldMaxAtItsPeakAndGivenBackAfterADrain)
{
    ReconnectNet::SetHeldForHostMaxForTests(128 * 1024);
    const size_t heldMax = ReconnectNet::HeldMax();
    ReconnectNet::SetHeldForHostMaxForTests(0);
    const size_t top = heldMax - ReconnectNet::ReadStep;
    const std::string stream = randomBytes(12 << 20, 36);
    ReconnectNet::HeldBytes held;
    std::string out;
    std::vector<char> buffer(65536);
    size_t added = 0, peak = 0;
    auto topUp = [&] {
        while (held.size() < top && added < stream.size()) {
            held.append(stream.data() + added, 4096);
            added += 4096;
        }
        peak = std::max(peak, held.storage());
    };
    topUp();
    for (int read = 0; read < 2000; ++read) {
        out.append(buffer.data(), held.take(buffer.data(), 4096));
        topUp();
    }
    EXPECT_GE(peak, top);
    EXPECT_LE(peak, heldMax + 2 * ReconnectNet::HeldBytes::BlockSize);
    while (const size_t n = held.take(buffer.data(), buffer.size()))
        out.append(buffer.data(), n);
    EXPECT_EQ(held.storage(), 0u);
    EXPECT_EQ(sha256(out), sha256(stream.substr(0, added)));
    std::printf("[ held bytes ] HeldMax %zu: storage at its peak %zu, after the drain %zu\n", heldMax, peak,
                held.storage());
}

// While the host's own writer waits for its checkpoint answer, the protocol
// reader reads on after a data head within its tick, so that the answer
// behind the peer's data comes through; a head without a body adds nothing
// to what is held and ends the tick. Read on after empty heads too, a peer
// that streamed them kept a Read of bytes already held waiting for as long
// as the stream lasted: now the Read returns while the stream goes on.
void readDuringEmptyHeads()
{
    GatewayServer gateway;
    HostSide side;
    DirectViewer viewer;
    ASSERT_NO_FATAL_FAILURE(directSession(gateway, side, viewer, "{empty-heads}"));
    // A send queue of a fixed size on the peer's side: large enough to keep
    // bytes waiting for the host whenever its reader looks (with a few KiB
    // the reader found the line empty now and then, and the read came in
    // between), small enough to read at the end (the system's grows to
    // megabytes).
    const int queue = 256 * 1024;
    ASSERT_EQ(setsockopt(viewer.line, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue), 0);

    // The host's second write asks for a checkpoint the peer never answers.
    const std::string mine = randomBytes(1200000, 37);
    auto writing = std::async(std::launch::async, [&] {
        return side.host.Write(const_cast<char*>(mine.data()), 600000) == 0 &&
               side.host.Write(const_cast<char*>(mine.data()) + 600000, 600000) == 0;
    });
    auto nextHead = [&] {
        std::optional<std::string> head;
        do
            head = recvExact(viewer.line, 16, 20s);
        while (head && headOf(*head).type == 4);
        return head;
    };
    ASSERT_EQ(nextHead(), GatewayPeer::head(0, 0, 1, 600000));
    ASSERT_EQ(recvExact(viewer.line, 600000, 20s), mine.substr(0, 600000));
    ASSERT_EQ(nextHead(), GatewayPeer::head(1, 1, 0, 0));

    // 64 KiB held for the program, which has not read yet.
    const std::string data = randomBytes(65536, 38);
    ASSERT_TRUE(sendAll(viewer.line, GatewayPeer::packet(1, data)));
    ASSERT_EQ(settle([&] { return side.host.IsReadable(0, 0); }, 65536, 10s), 65536) << side.log.all();

    // Empty data heads as fast as the line takes them, until the program's
    // read has returned (or for 10 s); then the peer ends the session.
    std::atomic<bool> stop{false};
    auto streaming = std::async(std::launch::async, [&] {
        std::string heads;
        for (int i = 0; i < 256; ++i)
            heads += GatewayPeer::head(0, 0, 2, 0);
        size_t at = 0;
        bool stopped = false;
        for (const auto end = Clock::now() + 10s; !stopped && Clock::now() < end;) {
            stopped = stop.load();
            pollfd p{viewer.line, POLLOUT, 0};
            if (stopped || poll(&p, 1, 10) <= 0)
                continue;
            const ssize_t n = send(viewer.line, heads.data() + at, heads.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                at = (at + static_cast<size_t>(n)) % heads.size();
        }
        // The head under way goes out whole.
        sendAll(viewer.line, heads.substr(at, (16 - at % 16) % 16) + GatewayPeer::head(5, 0, 0, 0));
        return stopped;
    });
    std::this_thread::sleep_for(300ms);
    std::vector<char> buffer(65536);
    const auto start = Clock::now();
    const int n = side.host.Read(buffer.data(), static_cast<int>(buffer.size()));
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start);
    stop = true;
    EXPECT_TRUE(streaming.get()) << "the read returned once the stream had ended, after " << took.count() << " ms";
    ASSERT_EQ(n, 65536);
    EXPECT_TRUE(std::string(buffer.data(), 65536) == data);
    std::printf("[ empty heads ] the read of held bytes returned after %.3f ms\n", took.count());

    // The next read takes the rest of the stream and meets the normal end.
    EXPECT_LT(side.host.Read(buffer.data(), static_cast<int>(buffer.size())), 0);
    EXPECT_EQ(settle([&] { return reconnectStatus(side.host); }, 3), 3);
    writing.get();
    side.host.CloseSession();
}

TEST_F(Pd45Hostile, EmptyDataHeadsKeepNoReadOfHeldBytesWaiting)
{
    ASSERT_NO_FATAL_FAILURE(readDuringEmptyHeads());
    expectNoThreadLeft();
}

// ============================================================ a session stays what it was

// The raw host's part: its addresses (41008) and its version in the path
// handshake.
struct HostPart {
    int32_t version = 5;
    std::string addresses = GatewayPeer::noAddresses();
};

// The host's addresses with its IPv4 port (9500) carrying the 100000 mark
// (a gateway that ends the TLS of each leg leaves it in place; one that
// lets the TLS run end to end strips it) and no address of its own
// ("255.255.255.255"): in the newer form behind 41018, or in the older
// form, which over real TLS asks for the block cipher.
std::string markedAddresses(bool newerForm)
{
    auto scrambled = [](std::string bytes) {
        for (char& c : bytes)
            c = static_cast<char>(~(static_cast<uint8_t>(c) ^ curalis::testing::gateway::test::kMask));
        return bytes;
    };
    std::string body = newerForm ? Ints({41018}) : std::string();
    body += Ints({15}) + scrambled("255.255.255.255") + scrambled(Ints({9500 + 100000}));
    if (newerForm)
        body += Ints({0});
    return Ints({static_cast<int32_t>(body.size()), 41008}) + body;
}

struct ReloginCase {
    const char* name;
    bool libraryHost;   // the library's host against a raw viewer, else its viewer against a raw host
    int channel;
    ViewerPart first;   // the raw viewer's part at the first login
    ViewerPart changed; // and at the refused re-login
    HostPart hostFirst;   // the raw host's part at the first login
    HostPart hostChanged; // and at the refused re-login
    // The library's viewer over real TLS (comm 6), the raw host too: the
    // gateway ends the TLS of each leg and its login results say the TLS
    // runs end to end (40141 0), which the host's marked port overrides.
    bool realTls = false;
};

void PrintTo(const ReloginCase& c, std::ostream* out) { *out << c.name; }

ViewerPart with(std::function<void(ViewerPart&)> change)
{
    ViewerPart p;
    change(p);
    return p;
}

const ReloginCase reloginCases[] = {
    {"HostToldReconnectModeZero", true, 0, {}, with([](ViewerPart& p) { p.mode = 0; })},
    {"HostToldAnotherViewerVersion", true, 0, {}, with([](ViewerPart& p) { p.version = 4; })},
    {"HostToldOtherReconnectTimes", true, 0, {}, with([](ViewerPart& p) { p.times[4] = 31; })},
    {"HostToldServerRecordingOn", true, 1, with([](ViewerPart& p) { p.recording = 0; }),
     with([](ViewerPart& p) { p.recording = 1; })},
    {"ViewerToldAnotherHostVersion", false, 0, {}, {}, {}, {1}},
    {"ViewerToldTheGatewayNoLongerEndsTheTls", false, 0, {}, {}, {5, markedAddresses(true)}, {}, true},
    {"ViewerAskedForTheBlockCipher", false, 0, {}, {}, {5, markedAddresses(true)}, {5, markedAddresses(false)}, true},
};

class Pd45TunnelRelogin : public Pd45Hostile, public ::testing::WithParamInterface<ReloginCase> {};

// A re-login whose path handshake names another value than the first login
// (the reconnect mode, the peer's version, the reconnect times, the
// recording flag), or whose gateway answers name other encryption over real
// TLS (whether the gateway ends the TLS, whether it asks for the block
// cipher), is refused: no tunnel on that line, a failed login. The next
// re-login that names the first values resumes the session as it was, and
// data passes both ways. A host told mode 0 at a re-login made a
// pass-through net its path object under the gateway session's callbacks
// (UndefinedBehaviorSanitizer: member access on the wrong type); a viewer
// told at a re-login that the TLS runs end to end started a TLS handshake
// with its host on the line (and, with an older host, switched its block
// cipher off), one asked for the block cipher switched it on.
TEST_P(Pd45TunnelRelogin, ChangedHandshakeIsRefusedAndTheSessionGoesOn)
{
    const ReloginCase& c = GetParam();
    Options knobs;
    if (c.realTls)
        knobs.answer = Ints({32, 40121, 3, 4, 40141, 0, 0, 40199});
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const std::string guid = std::string("{relogin-") + c.name + "}";
    baseline();
    if (c.libraryHost) {
        HostSide side;
        {
            GatewayPeer viewer;
            ASSERT_NO_FATAL_FAILURE(viewerOnTheGateway(viewer, port, guid, 0, c.channel, c.first,
                                                       [&] { side.make(port, guid, c.channel); }));
            ASSERT_TRUE(waitForStatus(side.host, 40404, 20s)) << side.log.all();
            ASSERT_EQ(gateway.CutAll(), 1);
        }
        ASSERT_TRUE(side.states.waitCount(1, 1, 20s)) << side.log.all();
        {
            GatewayPeer changed;
            ASSERT_NO_FATAL_FAILURE(viewerOnTheGateway(changed, port, guid, 1, c.channel, c.changed));
            EXPECT_NE(changed.leg->WaitEnd(10s), curalis::testing::gateway::test::TestClient::End::Open);
        }
        EXPECT_TRUE(side.log.waitFor("re-login refused", 5s)) << side.log.all();
        GatewayPeer viewer;
        ASSERT_NO_FATAL_FAILURE(viewerOnTheGateway(viewer, port, guid, 2, c.channel, c.first));
        ASSERT_NO_FATAL_FAILURE(emptyResume(viewer));
        ASSERT_TRUE(side.states.waitCount(2, 1, 20s)) << side.log.all();
        EXPECT_EQ(side.states.all(), (std::vector<int>{1, 2}));
        EXPECT_EQ(side.log.count("re-login refused"), 1u);
        ASSERT_TRUE(viewer.send(GatewayPeer::packet(1, "after the refusal")));
        char buffer[64];
        const int n = side.host.Read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "after the refusal");
        char back[] = "and back";
        ASSERT_EQ(side.host.Write(back, 8), 0);
        EXPECT_EQ(dataBody(viewer), "and back");
        peerEnds(viewer, side.host);
        side.host.CloseSession();
    } else {
        LogSink log;
        StateRecorder states;
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        viewer.SetReConnectStateCallbackFuncEx(StateRecorder::callback, &states);
        setTime(viewer, 9001, 20);
        setTime(viewer, 9006, 0);
        setTime(viewer, 9007, 1);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        const int comm = c.realTls ? 6 : 2;
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, comm, c.channel), network), 0) << log.all();
        auto hostOnTheGateway = [&](GatewayPeer& host, int reconnect, const HostPart& part) {
            ASSERT_TRUE(host.logIn(port, reconnect ? "[re]-" + guid : guid, true, comm, c.channel, reconnect,
                                   c.realTls ? LegKind::Tls : LegKind::Plain));
            ASSERT_EQ(host.hostToPath(part.addresses), 43001);
            ASSERT_TRUE(host.send(Ints({4, 41012, part.version})));
        };
        {
            GatewayPeer host;
            ASSERT_NO_FATAL_FAILURE(hostOnTheGateway(host, 0, c.hostFirst));
            ASSERT_EQ(host.recv(16), Ints({8, 41011, 1, 5}));
            ASSERT_TRUE(host.recv(36));
            ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << log.all();
            ASSERT_EQ(gateway.CutAll(), 1);
        }
        ASSERT_TRUE(states.waitCount(1, 1, 20s)) << log.all();
        {
            GatewayPeer changed;
            ASSERT_NO_FATAL_FAILURE(hostOnTheGateway(changed, 1, c.hostChanged));
            EXPECT_NE(changed.leg->WaitEnd(10s), curalis::testing::gateway::test::TestClient::End::Open);
        }
        EXPECT_TRUE(log.waitFor("re-login refused", 5s)) << log.all();
        GatewayPeer host;
        ASSERT_NO_FATAL_FAILURE(hostOnTheGateway(host, 2, c.hostFirst));
        ASSERT_EQ(host.recv(16), Ints({8, 41011, 1, 5}));
        ASSERT_TRUE(host.recv(36));
        // The viewer answers first: the host reports nothing received.
        ASSERT_TRUE(host.send(GatewayPeer::head(0, 0, 0, 0)));
        EXPECT_EQ(host.recv(16), GatewayPeer::head(7, 0, 0, 0));
        EXPECT_EQ(host.recv(16), GatewayPeer::head(0, 0, 0, 0));
        ASSERT_TRUE(host.send(GatewayPeer::head(7, 0, 0, 0)));
        ASSERT_TRUE(states.waitCount(2, 1, 20s)) << log.all();
        EXPECT_EQ(states.all(), (std::vector<int>{1, 2}));
        ASSERT_TRUE(host.send(GatewayPeer::packet(1, "after the refusal")));
        char buffer[64];
        const int n = viewer.Read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "after the refusal");
        char back[] = "and back";
        ASSERT_EQ(viewer.Write(back, 8), 0);
        EXPECT_EQ(dataBody(host), "and back");
        peerEnds(host, viewer);
        viewer.CloseSession();
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Values, Pd45TunnelRelogin, ::testing::ValuesIn(reloginCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
