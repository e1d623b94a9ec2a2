// How long a stop may take against a peer that keeps taking bytes, slowly
// enough that what is queued cannot all go out soon: a steady slow link, and
// one that takes bytes in turns, each just inside the stop's wait without
// progress. Such a peer never lets that wait run out; the stop's ceiling
// bounds it all the same: IMMEDIATE its limit, FLUSH_TIMEOUT its time-out
// plus a fixed margin, FLUSH and the client's destructor a base time plus
// the queue at a low rate (lowered here through the test-only setting).
// And how long a write that waits for room in the ring may take: until a
// bucket is not taken within the write's time-out, or a stop.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayServer.h"
#include "ZknetMember.h"
#include "client_link.h"
#include "connection.h"
#include "event_handler.h"
#include "p2p_network.h"

using curalis::testing::relay::Faults;
using curalis::testing::relay::RelayServer;
using zknet_test::Member;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The test-only flushing ceiling: 4 s plus the queue at 1 MiB/s. A path
// counts at most 16 buckets and 256 KiB of its socket's queue, so the
// ceiling is at most about 4.5 s here.
constexpr int kFlushBaseMs = 4000;
constexpr int kFlushRate = 1 << 20;
constexpr auto kFlushCeiling = 4500ms;
// What a loaded machine may add to a ceiling (the stops took 25 s and more
// before they had one).
constexpr auto kSlack = 3s;

enum class Peer { kSteady, kTurns };

const char* PeerName(Peer peer) { return peer == Peer::kSteady ? "Steady" : "InTurns"; }

enum class Leave { kImmediate, kFlushTimeout, kFlush, kDelete };

struct Row {
    Leave leave;
    Peer peer;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    static const char* const kLeave[] = {"Immediate", "FlushTimeout3000", "Flush", "Delete"};
    return std::string(kLeave[static_cast<int>(info.param.leave)]) + PeerName(info.param.peer);
}

// The library's lines, to tell what ended a stop.
class Lines {
public:
    Lines() { RegisterLogCallback(Keep, ZKNETCL_LOG_INFO, this); }
    ~Lines() { RegisterLogCallback(nullptr, ZKNETCL_LOG_NONE, nullptr); }
    bool Has(const std::string& piece)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_)
            if (line.find(piece) != std::string::npos)
                return true;
        return false;
    }
    // Whether a stop gave up at its ceiling (rather than for a lack of progress).
    bool EndedAtTheCeiling() { return Has("before the stop's ceiling") || Has("when the stop's time ran out"); }
    void Print()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_)
            std::fprintf(stderr, "%s\n", line.c_str());
    }

private:
    static void Keep(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void* user)
    {
        auto* self = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A write still waiting when the test returns early (a failed check) is
// ended by the client leaving, before anything waits for it: the future's
// end would otherwise wait for the write as long as the slow relay keeps it.
class EndsTheWrite {
public:
    EndsTheWrite(Member& m, std::future<int>& written) : m_(m), written_(written) {}
    ~EndsTheWrite()
    {
        if (written_.valid() && written_.wait_for(0s) != std::future_status::ready)
            m_->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
    }
    EndsTheWrite(const EndsTheWrite&) = delete;
    EndsTheWrite& operator=(const EndsTheWrite&) = delete;

private:
    Member& m_;
    std::future<int>& written_;
};

// How long a write may take to find the ring full on a loaded machine
// (it fills the ring, the write thread's batch and the socket first). The
// huge messages are 4 MiB, which the slow links carry in minutes: building
// a far bigger one took most of the wait on a loaded machine.
constexpr auto kUntilAsleep = 30s;

// ---- the relay path -------------------------------------------------------------------

// A steady 16 KB/s; or what its receive buffer holds every 1.5 s, which the
// stop sees as progress inside its 3 s wait without one (with room for a
// loaded machine's delays). Segments of a wide-area link, and keep-alive
// requests from the relay, whose segments carry its room to the member.
Faults SlowLink(Peer peer)
{
    Faults f;
    f.ping_every_ms = 250;
    f.segment_bytes = 1460;
    if (peer == Peer::kSteady)
        f.read_bytes_per_second = 16 * 1024;
    else
        f.read_turn_ms = 1500;
    return f;
}

// A relay whose link is steady and slow from the first segment on (its
// small receive buffer must be set before it starts); a test switches to
// another link once Alice has joined.
class SlowRelay : public ::testing::Test {
protected:
    void SetUp() override { Start(SlowLink(Peer::kSteady)); }
    void Start(const Faults& faults)
    {
        relay.SetFaults(faults);
        port = relay.Start();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            lines.Print();
    }

    RelayServer relay;
    int port = 0;
    Lines lines;
};

// The link is steady while Alice queues (her socket's buffer grows as it
// would); one in turns takes over when she leaves.
class RelayStopCeiling : public SlowRelay, public ::testing::WithParamInterface<Row> {};

// Alice queues far more than the slow link carries in the ceiling, then
// leaves. The leaving ends by its ceiling. A Disjoin comes while a huge
// message waits for room in the full ring (the write thread's batch and
// the socket full too): the write ends with the stop, -1. The client is
// deleted only once its write has returned (as every call must have), so
// there the message is one that the ring and the batch hold whole.
TEST_P(RelayStopCeiling, EndsByItsCeilingWhileTheRelayKeepsTaking)
{
    const Row row = GetParam();
    Member a;
    a->SetFlushCeiling(kFlushBaseMs, kFlushRate);
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    std::shared_ptr<Connection> path = a->Path(0);
    ASSERT_TRUE(path);
    const size_t size = row.leave == Leave::kDelete ? 12 * 16000 : 4 << 20;
    std::future<int> written = std::async(std::launch::async, [&] {
        std::vector<char> data(size, 'h');
        return a->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 0, nullptr, 0);
    });
    EndsTheWrite ends(a, written);
    if (row.leave == Leave::kDelete) {
        ASSERT_EQ(written.wait_for(kUntilAsleep), std::future_status::ready);
        ASSERT_EQ(written.get(), 0);
    } else {
        ASSERT_TRUE(zknet_test::WaitUntil([&] { return path->SleepingWriters() == 1; }, kUntilAsleep));
    }
    path.reset();
    relay.SetFaults(SlowLink(row.peer));

    std::chrono::milliseconds ceiling = kFlushCeiling;
    if (row.leave == Leave::kImmediate)
        ceiling = 3000ms;  // the limit for 0
    else if (row.leave == Leave::kFlushTimeout)
        ceiling = 4000ms;  // 3000 ms and the margin
    const Clock::time_point start = Clock::now();
    std::future<int> left = std::async(std::launch::async, [&] {
        switch (row.leave) {
        case Leave::kImmediate:
            return a->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
        case Leave::kFlushTimeout:
            return a->Disjoin(ZKNet::DISJOIN::FLUSH_TIMEOUT, 3000, false);
        case Leave::kFlush:
            return a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
        case Leave::kDelete:
            a.Delete();
            return 0;
        }
        return -100;
    });
    const bool ended = left.wait_for(ceiling + kSlack) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(ended) << "still leaving " << took.count() << " ms after it began (ceiling " << ceiling.count()
                       << " ms)";
    if (!ended)
        relay.SetFaults(Faults{});  // a link at full speed lets the test end
    EXPECT_EQ(left.get(), 0);
    if (row.leave != Leave::kDelete) {
        EXPECT_EQ(written.wait_until(start + ceiling + kSlack), std::future_status::ready)
            << "the write waiting for room outlasted the stop's ceiling";
        EXPECT_EQ(written.get(), ZKNETCL_ERROR) << "the huge message went out whole";
    }
    // A flush has more to send than the link carries by the ceiling. The
    // other stops drop what is queued (at once, or once the time-out has
    // passed), and what is left (DISCONNECT behind the socket's short
    // queue) may go out before it.
    if (row.leave == Leave::kFlush || row.leave == Leave::kDelete) {
        EXPECT_TRUE(lines.EndedAtTheCeiling()) << "the relay did not keep the stop going until its ceiling";
    }
    EXPECT_EQ(a.Count("state 3"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, RelayStopCeiling,
                         ::testing::Values(Row{Leave::kImmediate, Peer::kSteady}, Row{Leave::kImmediate, Peer::kTurns},
                                           Row{Leave::kFlushTimeout, Peer::kSteady},
                                           Row{Leave::kFlushTimeout, Peer::kTurns}, Row{Leave::kFlush, Peer::kSteady},
                                           Row{Leave::kFlush, Peer::kTurns}, Row{Leave::kDelete, Peer::kSteady},
                                           Row{Leave::kDelete, Peer::kTurns}),
                         RowName);

// What a path's socket holds for the relay stays short, whatever the host
// queues: the relay's window and about 16 KiB unsent (the socket's buffer
// grows otherwise: 350 KB here, 3.8 MB with loopback's own segments).
TEST(RelaySocketQueue, StaysShortWhileTheHostQueuesMore)
{
    RelayServer relay;
    relay.SetFaults(SlowLink(Peer::kSteady));
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    Member a;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    std::shared_ptr<Connection> path = a->Path(0);
    ASSERT_TRUE(path);
    std::future<int> written = std::async(std::launch::async, [&] {
        std::vector<char> data(4 << 20, 'q');
        return a->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 0, nullptr, 0);
    });
    EndsTheWrite ends(a, written);
    ASSERT_TRUE(zknet_test::WaitUntil([&] { return path->SleepingWriters() == 1; }, kUntilAsleep));
    long long most = 0;
    for (int i = 0; i < 10; ++i) {
        most = std::max(most, path->network()->BytesQueued());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 128 * 1024);
    relay.SetFaults(Faults{});
    EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
    written.wait();
}

// ---- a write waiting for room in the ring --------------------------------------------

// A write that finds the ring full waits until a bucket is free, with no
// limit of its own: its time-out goes with each bucket to the write thread
// and bounds that bucket's write as a whole. A relay that takes every
// bucket within it lets the write through however long the whole message
// takes; one that takes nothing (while it answers keep-alive) ends the
// path at it, and the write returns -1. Without a time-out only the
// keep-alive ends it: a relay that went silent.
constexpr int kWriteTimeoutMs = 1500;

enum class Link { kHonest, kNothing, kSilent };

struct WriteRow {
    Link link;
    size_t bytes;
    int timeout_ms;
};

std::string WriteRowName(const ::testing::TestParamInfo<WriteRow>& info)
{
    static const char* const kLink[] = {"ABucketWellWithinTheTimeOut", "NothingWhileAnsweringKeepAlive",
                                        "SilentWithoutATimeOut"};
    return kLink[static_cast<int>(info.param.link)];
}

// Alice joins over the honest link.
Faults WriteLink(Link link)
{
    Faults f = SlowLink(Peer::kSteady);
    if (link == Link::kHonest) {
        f.read_bytes_per_second = 128 * 1024;  // a bucket in 1/8 s
        return f;
    }
    // What its buffer holds now, then nothing for a minute.
    f.read_bytes_per_second = 0;
    f.read_turn_ms = 60000;
    if (link == Link::kSilent) {
        f.ping_every_ms = 0;
        f.ignore_pings = true;
    }
    return f;
}

class RelayWriteWait : public SlowRelay, public ::testing::WithParamInterface<WriteRow> {
protected:
    void SetUp() override { Start(WriteLink(Link::kHonest)); }
};

TEST_P(RelayWriteWait, EndsOnlyWhenABucketIsNotTakenWithinTheTimeOut)
{
    const WriteRow row = GetParam();
    Member a;
    // The keep-alive gives a silent relay up after 1.25 s.
    a->SetKeepAliveInterval(250);
    a->SetTimeout(15000, 1000);
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    std::shared_ptr<Connection> path = a->Path(0);
    ASSERT_TRUE(path);
    // A relay goes silent only once the write waits for room: until then it
    // takes nothing but keeps the member alive, so that the keep-alive's
    // limit (1.25 s) counts from the silence, not from before the write
    // began (a loaded machine's write could begin after it).
    relay.SetFaults(WriteLink(row.link == Link::kSilent ? Link::kNothing : row.link));
    const Clock::time_point start = Clock::now();
    std::future<int> written = std::async(std::launch::async, [&] {
        std::vector<char> data(row.bytes, 'w');
        return a->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, row.timeout_ms, nullptr, 0);
    });
    EndsTheWrite ends(a, written);
    ASSERT_TRUE(zknet_test::WaitUntil([&] { return path->SleepingWriters() == 1; }, kUntilAsleep))
        << "the write never waited for room";
    if (row.link == Link::kSilent)
        relay.SetFaults(WriteLink(row.link));
    const Clock::time_point asleep = Clock::now();
    auto has_exception = [&](ZKNet::COMMAND::TYPE command) {
        for (const zknet_test::Exception& e : a.Exceptions())
            if (e.command == command)
                return true;
        return false;
    };
    if (row.link == Link::kHonest) {
        ASSERT_EQ(written.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(written.get(), 0);
        EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(row.timeout_ms))
            << "the write did not outlast its time-out: the test shows nothing";
        EXPECT_FALSE(has_exception(ZKNet::COMMAND::WRITE));
    } else {
        // The bucket under way when the relay stopped taking (or the
        // keep-alive's limit), with room to spare.
        const auto bound = std::chrono::milliseconds(2 * kWriteTimeoutMs) + kSlack;
        const bool ended = written.wait_until(asleep + bound) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the write still waits for room";
        if (!ended)
            relay.SetFaults(Faults{});  // a link at full speed lets the test end
        EXPECT_EQ(written.get(), ZKNETCL_ERROR);
        // The ring is made unusable (which wakes the write) before the host
        // is called back: the exception may come just after the write's end.
        const ZKNet::COMMAND::TYPE ending = row.link == Link::kSilent ? ZKNet::COMMAND::READ : ZKNet::COMMAND::WRITE;
        EXPECT_TRUE(zknet_test::WaitUntil([&] { return has_exception(ending); }, 5s));
        // One exception for the path's end, whatever else fails after it.
        // Before, each bucket of the write thread's batch behind the one not
        // taken raised its own WRITE exception (15 in one run), and a silent
        // relay's READ exception was followed by WRITE ones.
        std::this_thread::sleep_for(300ms);
        std::string seen;
        for (const zknet_test::Exception& e : a.Exceptions())
            seen += (e.command == ZKNet::COMMAND::READ ? " READ " : " WRITE ") + std::to_string(e.error);
        EXPECT_EQ(a.Exceptions().size(), 1u) << "exceptions:" << seen;
    }
    path.reset();
    EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
}

// The honest link's message fills the ring and then needs some 3 s more
// (26 buckets beyond about 18 queued, at 8 a second); the others more than
// any link could queue.
INSTANTIATE_TEST_SUITE_P(Writes, RelayWriteWait,
                         ::testing::Values(WriteRow{Link::kHonest, 44 * 16000, kWriteTimeoutMs},
                                           WriteRow{Link::kNothing, 4 << 20, kWriteTimeoutMs},
                                           WriteRow{Link::kSilent, 4 << 20, 0}),
                         WriteRowName);

// ---- keep-alive requests faster than their answers go ---------------------------------

// A relay that floods its member with keep-alive requests (20000 a second)
// while its link takes the answers slowly, some 1200 a second. One answer
// waiting shows the member alive: the control queue stays short (it grew
// by some 19000 a second), and the ring gets its turn between control
// packets, so writes queued meanwhile reach the relay (none did, and a
// write waiting for room in the full ring waited as long as the flood
// went on).
// Alice joins over the steady link; then the relay floods her with
// keep-alive requests, each ping time a burst of them.
class KeepAliveFlood : public SlowRelay {
protected:
    void SetUp() override
    {
        SlowRelay::SetUp();
        ASSERT_EQ(a.Join(port, "room", "alice"), 0);
        path = a->Path(0);
        ASSERT_TRUE(path);
    }
    void Flood(int every_ms, int burst, int read_bytes_per_second, int read_turn_ms)
    {
        Faults f = SlowLink(Peer::kSteady);
        f.ping_every_ms = every_ms;
        f.ping_burst = burst;
        f.read_bytes_per_second = read_bytes_per_second;
        f.read_turn_ms = read_turn_ms;
        relay.SetFaults(f);
    }

    Member a;
    std::shared_ptr<Connection> path;
};

TEST_F(KeepAliveFlood, OneAnswerWaitsAndTheRingGetsItsTurn)
{
    namespace wire = curalis::testing::relay;
    // 8192 bytes a second, counted in the answers' own bytes: some 1200 a
    // second. The kernel joins the answers' small segments into buffers it
    // frees only once they are read to their end, so the relay's window
    // opens only when a whole one has been read: at this rate its full
    // receive buffer (some 30 KB of answers on the wire) goes in under a
    // second, well within a control packet's 3000 ms. At 2048 it took
    // about 3 s, the member saw no room that long and its path ended there
    // (once the link's first 16 KiB of credit was spent, which the slower
    // run of a loaded machine reaches).
    Flood(5, 100, 8192, 0);
    auto count = [&](uint8_t type) {
        size_t n = 0;
        for (const wire::Received& r : relay.ReceivedMessages())
            n += r.frame.type == type ? 1 : 0;
        return n;
    };
    const size_t answers_before = count(wire::kPingResp);

    size_t most = 0;
    for (int i = 0; i < 20; ++i) {
        most = std::max(most, path->ControlQueued());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(most, 3u) << "control packets waiting under the flood";

    // Twelve messages: eight fill the ring, the ninth waits for room.
    constexpr int kMessages = 12;
    const Clock::time_point start = Clock::now();
    std::future<int> written = std::async(std::launch::async, [&] {
        std::vector<char> data(100, 'f');
        for (int i = 0; i < kMessages; ++i)
            if (int r = a->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 0, nullptr, 0); r != 0)
                return r;
        return 0;
    });
    const bool returned = written.wait_for(8s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the writes still wait for room in the ring";
    const bool arrived =
        zknet_test::WaitUntil([&] { return count(wire::kBinary) == kMessages; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(start + 8s - Clock::now()));
    EXPECT_TRUE(arrived) << count(wire::kBinary) << " of " << kMessages << " messages reached the relay";
    EXPECT_GT(count(wire::kPingResp), answers_before) << "no keep-alive answer under the flood";
    EXPECT_TRUE(path->IsAlive());

    relay.SetFaults(Faults{});  // the link at full speed takes whatever waits
    if (returned) {
        EXPECT_EQ(written.get(), 0);
    }
    path.reset();
    EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
    if (!returned)
        written.wait();
}

// A control packet the relay does not take within its 3000 ms leaves the
// TLS session refusing every later write: the path ends there, with one
// WRITE exception. Before, the write thread went on with the next control
// packet, and the host got an exception for each keep-alive answer the
// flood brought (953 in half a second) while the path stayed.
TEST_F(KeepAliveFlood, AControlPacketNotTakenEndsThePath)
{
    // A request every millisecond, each in a record of its own: an answer
    // for each, so the socket fills soon, and little for the member to
    // read. With 20 in a record a loaded machine's member fell behind
    // reading them, the receive buffers of both sides overflowed and the
    // connection stalled in retransmission time-outs (6.5 s after the fifth)
    // before the member's socket was full: no request came through, no
    // answer was queued, and no control packet waited at all. The relay
    // takes what its buffer holds now, then nothing.
    Flood(1, 1, 0, 60000);
    auto writes_failed = [&] {
        size_t n = 0;
        for (const zknet_test::Exception& e : a.Exceptions())
            n += e.command == ZKNet::COMMAND::WRITE ? 1 : 0;
        return n;
    };
    // Filling the socket (the relay's buffer and the member's 16 KiB unsent,
    // some 45 KB of answers) and the 3000 ms: about 5 s, longer on a loaded
    // machine.
    ASSERT_TRUE(zknet_test::WaitUntil([&] { return writes_failed() > 0; }, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(writes_failed(), 1u);
    EXPECT_TRUE(zknet_test::WaitUntil([&] { return !path->IsAlive(); }, 2s));
    relay.SetFaults(Faults{});
    path.reset();
    EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
}

// ---- the direct path ------------------------------------------------------------------

// A started direct path of a joined client over a socket pair, TLS made,
// and the far side of its connection (the peer, left to the test).
struct DirectPath {
    std::shared_ptr<P2PNetwork> far;
    std::shared_ptr<ClientLink> link;
    std::shared_ptr<Connection> path;
};

::testing::AssertionResult MakeDirectPath(std::shared_ptr<ConnectionConfig> config, DirectPath& out)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return ::testing::AssertionFailure() << "no socket pair";
    out.far = std::make_shared<P2PNetwork>(2);
    auto near = std::make_shared<P2PNetwork>(1);
    out.far->SetSocket(pair[0]);
    near->SetSocket(pair[1]);
    auto served = std::async(std::launch::async, [&] { return out.far->SSLHandshakeServer(); });
    const int client = near->SSLHandshakeClient();
    const int server = served.get();
    if (client != 0 || server != 0)
        return ::testing::AssertionFailure() << "handshake " << client << " / " << server;
    out.link = std::make_shared<ClientLink>(nullptr);
    out.link->join_state = ClientLink::kJoined;
    out.path = std::make_shared<Connection>(std::move(config), std::make_shared<EventHandler>(1), near, 1, out.link);
    if (out.path->Start() != 0)
        return ::testing::AssertionFailure() << "not started";
    return ::testing::AssertionSuccess();
}

// Ends a direct path and its peer when the test ends, and only then waits
// for the test's threads, also after a failed check (a writer asleep on the
// full ring and the peer's reader would otherwise be left running).
class EndsTheDirectPath {
public:
    EndsTheDirectPath(DirectPath& direct, std::atomic<bool>& done, std::initializer_list<std::thread*> threads)
        : direct_(direct), done_(done), threads_(threads)
    {
    }
    ~EndsTheDirectPath()
    {
        direct_.link->join_state = ClientLink::kDisjoining;
        direct_.path->Stop(ZKNet::DISJOIN::IMMEDIATE, 0, false);
        done_ = true;
        direct_.far->Disconnect();
        for (std::thread* t : threads_)
            if (t->joinable())
                t->join();
        direct_.path->JoinWorkThread();
    }
    EndsTheDirectPath(const EndsTheDirectPath&) = delete;
    EndsTheDirectPath& operator=(const EndsTheDirectPath&) = delete;

private:
    DirectPath& direct_;
    std::atomic<bool>& done_;
    std::vector<std::thread*> threads_;
};

// A write on the direct path, as on the relay path: a peer that takes a
// record (a bucket) every 1/8 s lets a write that outlasts its time-out
// through; one that takes nothing ends it at the time-out.
enum class DirectPeer { kHonest, kNothing };

std::string DirectPeerName(const ::testing::TestParamInfo<DirectPeer>& info)
{
    return info.param == DirectPeer::kHonest ? "ARecordWellWithinTheTimeOut" : "Nothing";
}

class DirectWriteWait : public ::testing::TestWithParam<DirectPeer> {};

TEST_P(DirectWriteWait, EndsOnlyWhenABucketIsNotTakenWithinTheTimeOut)
{
    const bool honest = GetParam() == DirectPeer::kHonest;
    DirectPath direct;
    ASSERT_TRUE(MakeDirectPath(std::make_shared<ConnectionConfig>(), direct));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<unsigned char> record(16384);
        while (honest && !done.load()) {
            std::this_thread::sleep_for(125ms);
            if (direct.far->Read(record.data(), static_cast<unsigned>(record.size()), 200) <= 0 &&
                !direct.far->IsOpen())
                break;
        }
    });
    // The honest peer's message fills the socket pair's buffer, the ring and
    // the write thread's batch, and then needs some 3 s more (about 24
    // buckets beyond those, at 8 a second); the other one more than any
    // buffer holds.
    const size_t size = honest ? 56 * 16000 : 4 << 20;
    const Clock::time_point start = Clock::now();
    std::future<int> written = std::async(std::launch::async, [&] {
        std::vector<char> data(size, 'p');
        return direct.path->WriteData(ZKNet::MESSAGE::BINARY, 1, false, data.data(), static_cast<int>(data.size()),
                                      false, 0, kWriteTimeoutMs, nullptr, 0);
    });
    EndsTheDirectPath ends(direct, done, {&reader});
    ASSERT_TRUE(zknet_test::WaitUntil([&] { return direct.path->SleepingWriters() == 1; }, kUntilAsleep))
        << "the write never waited for room";
    const Clock::time_point asleep = Clock::now();
    if (honest) {
        const bool ended = written.wait_for(15s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the honest peer's write still waits";
        if (!ended)
            direct.far->Disconnect();  // lets the test end
        EXPECT_EQ(written.get(), 0);
        EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(kWriteTimeoutMs))
            << "the write did not outlast its time-out: the test shows nothing";
        EXPECT_TRUE(direct.path->IsAlive()) << "the honest peer's path ended";
    } else {
        const bool ended =
            written.wait_until(asleep + std::chrono::milliseconds(2 * kWriteTimeoutMs) + kSlack) ==
            std::future_status::ready;
        EXPECT_TRUE(ended) << "the write still waits for room";
        if (!ended)
            direct.far->Disconnect();  // lets the test end
        EXPECT_EQ(written.get(), ZKNETCL_ERROR);
        EXPECT_TRUE(zknet_test::WaitUntil([&] { return !direct.path->IsAlive(); }, 5s)) << "the path goes on";
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, DirectWriteWait, ::testing::Values(DirectPeer::kHonest, DirectPeer::kNothing),
                         DirectPeerName);

// A direct path flushed while its peer takes a record (16 KiB) a second, or
// one every 1.5 s: the flush ends at the same ceiling as the relay path's.
TEST(DirectStopCeiling, FlushEndsAtItsCeilingWhileThePeerKeepsTaking)
{
    for (const Peer peer : {Peer::kSteady, Peer::kTurns}) {
        SCOPED_TRACE(PeerName(peer));
        Lines lines;
        auto config = std::make_shared<ConnectionConfig>();
        config->flush_ceiling_base_ms = kFlushBaseMs;
        config->flush_ceiling_rate = kFlushRate;
        DirectPath direct;
        ASSERT_TRUE(MakeDirectPath(config, direct));
        std::shared_ptr<P2PNetwork> far = direct.far;
        std::shared_ptr<ClientLink> link = direct.link;
        std::shared_ptr<Connection> path = direct.path;

        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<unsigned char> record(16384);
            const auto turn = peer == Peer::kSteady ? 1000ms : 1500ms;
            while (!done.load()) {
                for (auto waited = 0ms; waited < turn && !done.load(); waited += 50ms)
                    std::this_thread::sleep_for(50ms);
                if (far->Read(record.data(), static_cast<unsigned>(record.size()), 200) <= 0 && !far->IsOpen())
                    break;
            }
        });
        std::atomic<int> queued{0};
        std::thread writer([&] {
            std::vector<char> packet(16000, 'd');
            while (path->MagicWrite(packet.data(), static_cast<int>(packet.size()), 0) > 0)
                ++queued;
        });
        EndsTheDirectPath ends(direct, done, {&writer, &reader});
        ASSERT_TRUE(zknet_test::WaitUntil([&] { return path->SleepingWriters() == 1; }, kUntilAsleep));

        link->join_state = ClientLink::kDisjoining;
        const Clock::time_point start = Clock::now();
        std::future<int> stopped =
            std::async(std::launch::async, [&] { return path->Stop(ZKNet::DISJOIN::FLUSH, 0, false); });
        const bool ended = stopped.wait_for(kFlushCeiling + kSlack) == std::future_status::ready;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(ended) << "still flushing " << took.count() << " ms after it began";
        if (!ended)
            far->Disconnect();  // lets the test end
        EXPECT_EQ(stopped.get(), 0);
        writer.join();
        done = true;
        far->Disconnect();
        reader.join();
        path->JoinWorkThread();
        EXPECT_TRUE(lines.EndedAtTheCeiling()) << "the peer did not keep the flush going until its ceiling";
        EXPECT_GT(queued.load(), 16);
        if (HasFailure())
            lines.Print();
    }
}

}  // namespace
