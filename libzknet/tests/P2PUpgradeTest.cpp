// Two members that joined with the direct path on move their traffic to a
// TLS connection of their own, in network namespaces these tests make: the
// relay double must see none of it. Dropped candidate messages leave the
// relay path; a third member sends both back to the relay; behind two NATs
// (nftables masquerade) with coturn as the STUN server the connection runs
// between the two public addresses. A STUN server that maps a member to
// someone else's listener, or to the relay, gets no host data there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoturnServer.h"
#include "NetNamespace.h"
#include "RelayEvents.h"
#include "RelayServer.h"
#include "SelfSignedTls.h"
#include "StunFixture.h"
#include "TestHarness.h"
#include "ZknetMember.h"
#include "binary_packer.h"
#include "byte_buf.h"
#include "libzkhp.h"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

using curalis::testing::relay::Faults;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using zknet_test::Delivery;
using zknet_test::Member;
using zknet_test::WaitUntil;
using namespace std::chrono_literals;
namespace th = curalis::testing;

namespace {

// The address the namespace gives its own interface: the clients' only
// private candidate.
const char* const kHostAddress = "198.51.100.1";
const char* const kConnectedP2P = "state 0";

std::string Pattern(size_t size, char seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(seed + (i * 13 + i / 509) % 59);
    return data;
}

// Every library line, kept for the checks of what a client logged.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void KeepLine(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* message, void*)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(message);
}

// Lines that client logged containing text.
int Logged(ZKNetCL* client, const std::string& text)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%x] ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(client)));
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const std::string& line : g_log)
        if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos)
            ++n;
    return n;
}

// Threads of this process running a P2P event thread.
int UpgradeThreads()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "zknet-p2p")
                ++n;
        }
        closedir(dir);
    }
    return n;
}

bool IsCandidateMessage(const Received& r)
{
    return r.frame.type == curalis::testing::relay::kBinary &&
           r.frame.body.find("p2pinfo") != std::string::npos;
}

int Join(Member& m, int port, const std::string& identifier, bool p2p = true)
{
    return m->Join("127.0.0.1", std::to_string(port).c_str(), "room", 0, identifier.c_str(), "viewer", p2p, 5000);
}

class P2PUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string error = th::enterPrivateNetwork({std::string(kHostAddress) + "/24"});
        if (!error.empty())
            GTEST_SKIP() << "SKIPPED: " << error;
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        RegisterLogCallback(KeepLine, ZKNETCL_LOG_DEBUG, nullptr);
        port = relay.Start();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        RegisterLogCallback(nullptr, ZKNETCL_LOG_NONE, nullptr);
        // The library's lines tell why an upgrade did not happen.
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            for (const std::string& line : g_log)
                std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    // Both members report the direct path and send over it.
    void ExpectDirect(Member& a, Member& b)
    {
        ASSERT_TRUE(a.WaitEvent(kConnectedP2P, 20s));
        ASSERT_TRUE(b.WaitEvent(kConnectedP2P, 20s));
        EXPECT_TRUE(a->IsP2PEstablished());
        EXPECT_TRUE(b->IsP2PEstablished());
        EXPECT_EQ(a->GetConnectionType(), 1);
        EXPECT_EQ(b->GetConnectionType(), 1);
    }

    RelayServer relay;
    int port = 0;
};

TEST_F(P2PUpgradeTest, TwoMembersMoveToTheDirectPathAndTheRelaySeesNoData)
{
    Member a, b;
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ExpectDirect(a, b);
    // The member that was there first serves TLS; the later one is the client.
    EXPECT_EQ(Logged(a.client(), "P2P SSL-Server"), 1);
    EXPECT_EQ(Logged(b.client(), "P2P SSL-Client"), 1);
    // Each candidate message went through the relay once.
    EXPECT_EQ(relay.ForwardedMessages(), 2u);
    std::vector<Received> received = relay.ReceivedMessages();
    EXPECT_EQ(std::count_if(received.begin(), received.end(), IsCandidateMessage), 2);

    // Data both ways, whole and in pieces, over the direct path only.
    const std::string big = Pattern(100000, 'a');
    ASSERT_EQ(a->WriteText(0, "over the direct path", 0, 5000, nullptr, 0), 0);
    ASSERT_EQ(a->WriteBinary(3, const_cast<char*>(big.data()), static_cast<int>(big.size()), 0, 5000, nullptr, 0), 0);
    ASSERT_EQ(b->WriteText(1, "and back", 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return d.size() >= 2; }));
    ASSERT_TRUE(a.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
    std::vector<Delivery> atB = b.Deliveries();
    EXPECT_EQ(atB[0].data, std::string("over the direct path", 21));
    EXPECT_EQ(atB[0].tag, a->InstantTag());
    std::string joined;
    for (size_t i = 1; i < atB.size(); ++i)
        joined += atB[i].data;
    EXPECT_TRUE(joined == big);
    EXPECT_EQ(a.Deliveries()[0].data, std::string("and back", 9));
    EXPECT_EQ(relay.ForwardedMessages(), 2u) << "data went through the relay";
    // The relay paths stay up beside the direct ones.
    EXPECT_EQ(a->ConnectionCount(), 2);
    EXPECT_EQ(b->ConnectionCount(), 2);
}

TEST_F(P2PUpgradeTest, DroppedCandidateMessagesLeaveTheRelayPath)
{
    Faults faults;
    faults.drop_p2pinfo = true;
    relay.SetFaults(faults);
    Member a, b;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ASSERT_TRUE(relay.WaitFor(
        [&](const Received& r) { return IsCandidateMessage(r) && r.member == b->InstantTag(); }, 10s));
    // Both event threads give up waiting for the peer's candidates.
    ASSERT_TRUE(WaitUntil([] { return UpgradeThreads() == 0; }, 20s));
    RecordProperty("upgrade_gave_up_after_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    EXPECT_EQ(Logged(a.client(), "try to p2p connect"), 0);
    EXPECT_EQ(Logged(b.client(), "try to p2p connect"), 0);
    EXPECT_EQ(a.Count(kConnectedP2P), 0);
    EXPECT_FALSE(b->IsP2PEstablished());
    EXPECT_EQ(a->GetConnectionType(), 2);
    ASSERT_EQ(a->WriteText(0, "relayed", 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
    EXPECT_EQ(relay.ForwardedMessages(), 1u);
}

// The event thread is started by the relay path's read thread when a second
// member joins and by the host, also at the same moment from several of its
// threads: there is one event thread, whoever starts it (two starts at once
// ended the process, assigning a thread over one still running).
TEST_F(P2PUpgradeTest, OneEventThreadWhoeverStartsIt)
{
    Member a, b;
    ASSERT_EQ(Join(a, port, "alice"), 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> go{false};
        // Joined when they go out of scope: a failed check below returns
        // with them joined, not joinable.
        std::vector<std::jthread> hosts;
        for (int i = 0; i < 4; ++i)
            hosts.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                a->StartP2PEventHandler();
            });
        go.store(true);
        ASSERT_EQ(Join(b, port, "bob", false), 0);  // Alice's read thread starts it too
        for (std::jthread& t : hosts)
            t.join();
        ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));
        // A thread joined a moment ago can still be listed while the kernel
        // ends it; two running threads would both wait 3 s for candidates.
        EXPECT_TRUE(WaitUntil([] { return UpgradeThreads() <= 1; }, 500ms)) << UpgradeThreads();
        ASSERT_EQ(b->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
        ASSERT_TRUE(WaitUntil([&] { return a->MemberCount() == 0; }));
    }
    a->StopP2PEventHandler();
    EXPECT_TRUE(WaitUntil([] { return UpgradeThreads() == 0; }, 500ms)) << UpgradeThreads();
}

// Candidate messages are input from another member: one that is exactly
// "p2pinfo", without a text, is refused where it comes in, and so is an
// empty text given to the client directly (an empty text reached the race's
// parser as a null pointer).
TEST_F(P2PUpgradeTest, CandidateMessagesWithoutATextAreRefused)
{
    {
        Member idle;
        EXPECT_FALSE(idle->SetP2pRemoteInfo(std::make_unique<std::vector<char>>())) << "an empty text was taken";
        EXPECT_FALSE(idle->SetP2pRemoteInfo(std::make_unique<std::vector<char>>(1, '\0')));
        EXPECT_FALSE(idle->SetP2pRemoteInfo(nullptr));
        EXPECT_TRUE(idle->SetP2pRemoteInfo(std::make_unique<std::vector<char>>(2, '{')));
    }
    Member a, b;
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob", false), 0);
    ASSERT_TRUE(WaitUntil([&] { return Logged(a.client(), "P2P SSL-Server") == 1; }));
    char bare[] = {'p', '2', 'p', 'i', 'n', 'f', 'o'};
    ASSERT_EQ(b->WriteBinary(0, bare, sizeof bare, 0, 1000, nullptr, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return Logged(a.client(), "candidate message without a text") == 1; }));
    ASSERT_TRUE(WaitUntil([] { return UpgradeThreads() == 0; }, 20s));
    EXPECT_EQ(Logged(a.client(), "try to p2p connect"), 0) << "the upgrade went on without the peer's text";
    EXPECT_TRUE(b.Deliveries().empty());
    EXPECT_TRUE(a.Deliveries().empty()) << "a candidate message reached the host";
    EXPECT_TRUE(a->IsAlive());
}

// A third member ends the direct path on both sides; the upgrade starts again
// once the pair is alone anew. Repeated, it must never hang.
TEST_F(P2PUpgradeTest, AThirdMemberSendsBothBackToTheRelay)
{
    Member a, b, c;
    ASSERT_EQ(Join(a, port, "alice"), 0);
    for (int cycle = 1; cycle <= 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(Join(b, port, "bob"), 0);
        ASSERT_TRUE(a.WaitEvents([&](const std::vector<std::string>& e) {
            return std::count(e.begin(), e.end(), kConnectedP2P) == cycle;
        }, 20s));
        ASSERT_TRUE(b.WaitEvents([&](const std::vector<std::string>& e) {
            return std::count(e.begin(), e.end(), kConnectedP2P) == cycle;
        }, 20s));
        ASSERT_EQ(Join(c, port, "carol", cycle % 2 == 0), 0);
        ASSERT_TRUE(WaitUntil([&] { return !a->IsP2PEstablished() && !b->IsP2PEstablished(); }, 20s));
        EXPECT_EQ(a->GetConnectionType(), 2);
        EXPECT_EQ(b->GetConnectionType(), 2);
        if (cycle == 1) {
            // Data goes through the relay again, to both others.
            const uint64_t before = relay.ForwardedMessages();
            ASSERT_EQ(a->WriteText(0, "relayed again", 0, 5000, nullptr, 0), 0);
            ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
            ASSERT_TRUE(c.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
            EXPECT_EQ(relay.ForwardedMessages(), before + 1);
        }
        ASSERT_EQ(c->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
        ASSERT_EQ(b->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
        ASSERT_TRUE(WaitUntil([&] { return a->MemberCount() == 0; }));
    }
}

// A read callback: the number each message carries, in the order they
// came; a slow reader takes its time over each, and one that answers writes
// every tenth number's tenth back from its callback.
struct Numbers {
    std::chrono::milliseconds per_message{0};
    // Once this is set, or once it has read the number pause_at, the
    // callback pauses that long, once (a host that stops reading for a while).
    const std::atomic<bool>* pause_once_after = nullptr;
    uint32_t pause_at = UINT32_MAX;
    std::chrono::milliseconds pause{0};
    std::atomic<bool> paused{false};  // both paths' read threads call back
    zknet_test::Signal pausing;       // raised as the pause begins
    ZKNetCL* answer_from = nullptr;
    unsigned answer_to = 0;
    std::atomic<int> answers_failed{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> seen;

    std::vector<uint32_t> Wait(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 20s, [&] { return seen.size() >= count; });
        return seen;
    }
};

// count messages of size bytes, each carrying its number.
void WriteNumbers(ZKNetCL* from, unsigned to, uint32_t first, uint32_t count, std::atomic<int>& failed,
                  size_t size = 4000)
{
    std::vector<char> message(size, 'm');
    for (uint32_t n = first; n < first + count; ++n) {
        std::memcpy(message.data(), &n, sizeof n);
        if (from->WriteBinary(0, message.data(), static_cast<int>(message.size()), 0, 5000, &to, 1) != 0)
            ++failed;
    }
}

void ReadNumbers(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char* data, int read, void* user)
{
    auto* numbers = static_cast<Numbers*>(user);
    bool pause_here = false;
    if (read >= 4) {
        uint32_t n;
        std::memcpy(&n, data, sizeof n);
        {
            std::lock_guard<std::mutex> lock(numbers->mutex);
            numbers->seen.push_back(n);
        }
        pause_here = n == numbers->pause_at;
        if (numbers->answer_from != nullptr && n % 10 == 0)
            WriteNumbers(numbers->answer_from, numbers->answer_to, n / 10, 1, numbers->answers_failed);
    }
    numbers->changed.notify_all();
    std::this_thread::sleep_for(numbers->per_message);
    pause_here = pause_here || (numbers->pause_once_after != nullptr && numbers->pause_once_after->load());
    if (pause_here && !numbers->paused.exchange(true)) {
        numbers->pausing.Raise();
        std::this_thread::sleep_for(numbers->pause);
    }
}

// Every number below count once, and in the order written, except that from
// some number on (the first one the relay path carried) the later ones may
// come between the earlier ones: each run in order.
bool InTwoRunsInOrder(const std::vector<uint32_t>& seen, uint32_t count)
{
    for (uint32_t split = 0; split <= count; ++split) {
        uint32_t low = 0, high = split;
        bool ok = true;
        for (uint32_t n : seen) {
            uint32_t& next = n < split ? low : high;
            ok = ok && n == next;
            ++next;
        }
        if (ok && low == split && high == count)
            return true;
    }
    return false;
}

// Who hears of the third member: Alice only; both (a third member joins,
// and the relay tells both); or Alice, and Bob once his direct path has
// ended (the relay is late with his In).
enum class InTo { kAlice, kBoth, kBobLate };

struct MidStreamRow {
    const char* name;
    InTo in_to;
    int read_ms;      // how long Bob's read callback takes over each message
    bool answering;   // Bob's read callback writes back to Alice
    bool bob_writes;  // Bob writes a stream of his own to Alice meanwhile (both read at read_ms)
    int pause_ms = 0;  // Bob's read callback pauses this long once Alice heard of the third member
    // Bob writes 100 bytes at this interval instead, until he has written 2
    // after his direct path ended; his read callback pauses at the last
    // message Alice writes before the In, which comes 500 ms into the pause,
    // and Alice writes nothing more until she has heard it.
    int bob_every_ms = 0;
};

void PrintTo(const MidStreamRow& row, std::ostream* os) { *os << row.name; }

// Each number below count once: in the order written, or (order_in_runs)
// in two runs, each in order, from where the relay path took over.
void ExpectEachOnce(const std::vector<uint32_t>& seen, uint32_t count, bool order_in_runs)
{
    std::vector<uint32_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.size(), seen.size()) << "messages came twice";
    EXPECT_EQ(sorted.size(), count) << "messages lost";
    if (order_in_runs) {
        EXPECT_TRUE(InTwoRunsInOrder(seen, count)) << "out of order within a path";
    } else {
        std::vector<uint32_t> all(count);
        std::iota(all.begin(), all.end(), 0u);
        EXPECT_TRUE(seen == all) << "out of order";
    }
}

class ThirdMemberMidStream : public P2PUpgradeTest, public ::testing::WithParamInterface<MidStreamRow> {};

// A third member arrives while Alice's messages to Bob are under way on the
// direct path (in her ring, her socket, his): the direct path is flushed and
// read to its end before the traffic goes back to the relay path, so Bob
// gets every message once. What Alice writes after the In goes through the
// relay path at once and may come between the last ones of the direct path:
// each path's messages arrive in order. Bob's answers, written from his
// read callback, arrive once and in order too.
// So does a stream Bob writes from a thread of his own while his direct
// path ends (he goes on until he has written as many through the relay
// path): what his ring held is sent before his path ends, and Alice reads
// it all.
// And so do Alice's messages when Bob's read callback pauses for 2 s once
// Alice has heard of the third member: his hand-over waits while his host
// has not read what Alice sent.
// And Bob's, when his read callback pauses 5 s just before the In reaches
// Alice alone while he writes a message every 1.5 s: her hand-over ends on
// its wait for his end, and her direct path's read thread reads on to it.
TEST_P(ThirdMemberMidStream, EveryMessageArrivesOnceAndInOrder)
{
    // Alice writes these before the In, and goes on writing until she has
    // heard it and written this many more (at most kMost in all).
    constexpr uint32_t kBeforeTheIn = 200;
    constexpr uint32_t kAfterTheIn = 100;
    constexpr uint32_t kMost = 20000;
    const MidStreamRow& row = GetParam();
    Numbers at_bob, at_alice;  // before the members: their read callbacks run until they are gone
    at_bob.per_message = std::chrono::milliseconds(row.read_ms);
    if (row.bob_writes)
        at_alice.per_message = std::chrono::milliseconds(row.read_ms);
    std::atomic<bool> heard{false};
    const bool slowly = row.bob_every_ms > 0;
    if (slowly)
        at_bob.pause_at = kBeforeTheIn - 1;
    else
        at_bob.pause_once_after = &heard;
    at_bob.pause = std::chrono::milliseconds(row.pause_ms);
    std::atomic<bool> bob_left_direct{false};
    Member a, b, c;
    a->RegisterReadCallback(ReadNumbers, &at_alice);
    b->RegisterReadCallback(ReadNumbers, &at_bob);
    a.OnEvent([&heard](const std::string& line) {
        if (line.rfind("in carol", 0) == 0)
            heard = true;
    });
    b.OnEvent([&bob_left_direct](const std::string& line) {
        if (line == "state 1")  // DISCONNECTED_P2P
            bob_left_direct = true;
    });
    ASSERT_EQ(Join(a, port, "alice"), 0);
    if (row.answering) {
        at_bob.answer_from = b.client();
        at_bob.answer_to = a->InstantTag();
    }
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ExpectDirect(a, b);

    std::atomic<int> failed{0};
    std::atomic<uint32_t> written{0};
    zknet_test::Signal halfway;
    const unsigned bob = b->InstantTag();
    std::thread writer([&] {
        uint32_t more = kAfterTheIn;
        for (uint32_t n = 0; n < kMost && more > 0; ++n) {
            WriteNumbers(a.client(), bob, n, 1, failed);
            written = n + 1;
            if (n + 1 == kBeforeTheIn) {
                halfway.Raise();
                if (slowly)
                    WaitUntil([&] { return heard.load(); }, 20s);
            }
            if (heard.load())
                --more;
        }
    });
    std::atomic<int> bob_failed{0};
    std::atomic<uint32_t> bob_written{0};
    const uint32_t bob_most = slowly ? 10 : kMost;
    std::thread bob_writer;
    if (row.bob_writes)
        bob_writer = std::thread([&, alice = a->InstantTag()] {
            uint32_t more = slowly ? 2 : kAfterTheIn;
            for (uint32_t n = 0; n < bob_most && more > 0; ++n) {
                if (slowly && n > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(row.bob_every_ms));
                WriteNumbers(b.client(), alice, n, 1, bob_failed, slowly ? 100 : 4000);
                bob_written = n + 1;
                if (bob_left_direct.load())
                    --more;
            }
        });
    EXPECT_TRUE(halfway.Wait(20s));
    if (slowly) {
        EXPECT_TRUE(at_bob.pausing.Wait(20s));
        std::this_thread::sleep_for(500ms);
    }
    if (row.in_to == InTo::kBoth) {
        EXPECT_EQ(Join(c, port, "carol", false), 0);
    } else {
        EXPECT_TRUE(relay.SendRaw(a->InstantTag(), zknet_test::InEvent(999, "carol", "viewer")));
    }
    if (row.in_to == InTo::kBobLate) {
        EXPECT_TRUE(WaitUntil([&] { return Logged(b.client(), "End, P2P Read-handler.") > 0; }, 20s));
        EXPECT_TRUE(relay.SendRaw(bob, zknet_test::InEvent(999, "carol", "viewer")));
    }
    writer.join();
    if (bob_writer.joinable())
        bob_writer.join();
    const uint32_t count = written.load();
    EXPECT_TRUE(heard.load());
    EXPECT_LT(count, kMost) << "the In was not heard while Alice wrote";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !a->IsP2PEstablished(); }, 20s)) << "Alice stays on the direct path";
    // Each path delivers in the order written: two runs in order.
    ExpectEachOnce(at_bob.Wait(count), count, true);
    if (row.answering) {
        const uint32_t answers = (count + 9) / 10;
        ExpectEachOnce(at_alice.Wait(answers), answers, true);
        EXPECT_EQ(at_bob.answers_failed.load(), 0);
    }
    if (row.bob_writes) {
        const uint32_t bobs = bob_written.load();
        EXPECT_TRUE(bob_left_direct.load());
        EXPECT_LT(bobs, bob_most) << "Bob's direct path did not end while he wrote";
        EXPECT_EQ(bob_failed.load(), 0);
        ExpectEachOnce(at_alice.Wait(bobs), bobs, true);
    }
}

INSTANTIATE_TEST_SUITE_P(HandOver, ThirdMemberMidStream,
                         ::testing::Values(MidStreamRow{"InToAliceFastReader", InTo::kAlice, 0, false, false},
                                           MidStreamRow{"InToAliceSlowReader", InTo::kAlice, 1, false, false},
                                           MidStreamRow{"InToBothFastReader", InTo::kBoth, 0, false, false},
                                           MidStreamRow{"InToBothSlowReader", InTo::kBoth, 1, false, false},
                                           MidStreamRow{"InToBothSlowReaderAnswering", InTo::kBoth, 1, true, false},
                                           MidStreamRow{"InToAliceBobWritingToo", InTo::kAlice, 1, false, true},
                                           MidStreamRow{"InToBobLateBobWritingToo", InTo::kBobLate, 1, false, true},
                                           MidStreamRow{"InToBothBobWritingToo", InTo::kBoth, 1, false, true},
                                           MidStreamRow{"InToAliceReaderPausing", InTo::kAlice, 0, false, false, 2000},
                                           MidStreamRow{"InToBothReaderPausing", InTo::kBoth, 0, false, false, 2000},
                                           MidStreamRow{"InToAliceBobPausedWritingSlowly", InTo::kAlice, 0, false,
                                                        true, 5000, 1500}),
                         [](const ::testing::TestParamInfo<MidStreamRow>& info) { return info.param.name; });

// How Alice leaves the direct path while Bob's host is paused in his read
// callback, and what comes to Bob after.
enum class Leave {
    kDisjoinFlush,
    kDeletion,
    kInToAliceThenDisjoinFlush,  // the relay announces a third member to Alice first
    kDisjoinThenInToBob,         // two members come to Bob 200 ms after she left
    kDisjoinThenNewMember,       // Carol joins 300 ms after she left, with the direct path on
};

struct LeaveRow {
    const char* name;
    Leave leave;
};

void PrintTo(const LeaveRow& row, std::ostream* os) { *os << row.name; }

class LeaveMidStream : public P2PUpgradeTest, public ::testing::WithParamInterface<LeaveRow> {};

// Alice writes 40 messages of 1000 bytes to Bob over the direct path; his
// read callback pauses 2 s at the 21st, while his own thread writes to her
// every 50 ms, and she leaves 500 ms into the pause. Her messages wait
// unread in his socket when she closes (they fit in it: a flush of hers
// that waits for room outlasts the pause), and his next write fails: his direct path reads
// on to her end, writes go through the relay path meanwhile, and he reads
// all 40 once, in order. What Bob wrote reached Alice once and in order
// until she left. Bob's direct path is reported ended once; a member
// who comes after gets a direct path with him.
TEST_P(LeaveMidStream, EveryMessageArrivesOnceAndInOrder)
{
    constexpr uint32_t kAlices = 40;
    const LeaveRow& row = GetParam();
    Numbers at_bob, at_alice;  // before the members: their read callbacks run until they are gone
    at_bob.pause_at = 20;
    at_bob.pause = 2s;
    Member a, b, c;
    a->RegisterReadCallback(ReadNumbers, &at_alice);
    b->RegisterReadCallback(ReadNumbers, &at_bob);
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ExpectDirect(a, b);

    std::atomic<bool> stop_bob{false};
    std::atomic<int> bob_failed{0};
    std::atomic<uint32_t> bob_written{0};
    std::thread bob_writer([&, alice = a->InstantTag()] {
        for (uint32_t n = 0; !stop_bob.load(); ++n) {
            WriteNumbers(b.client(), alice, n, 1, bob_failed, 100);
            bob_written = n + 1;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::atomic<int> failed{0};
    WriteNumbers(a.client(), b->InstantTag(), 0, kAlices, failed, 1000);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(at_bob.pausing.Wait(20s));
    if (row.leave == Leave::kInToAliceThenDisjoinFlush) {
        EXPECT_TRUE(relay.SendRaw(a->InstantTag(), zknet_test::InEvent(999, "carol", "viewer")));
    }
    std::this_thread::sleep_for(250ms);
    // Written 250 ms before she leaves: on its way to her no longer.
    const uint32_t bobs_before = bob_written.load();
    std::this_thread::sleep_for(250ms);
    if (row.leave == Leave::kDeletion) {
        a.Delete();
    } else {
        EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    }
    if (row.leave == Leave::kDisjoinThenInToBob) {
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(relay.SendRaw(b->InstantTag(), zknet_test::InEvent(998, "carol", "viewer")));
        EXPECT_TRUE(relay.SendRaw(b->InstantTag(), zknet_test::InEvent(997, "dave", "viewer")));
    } else if (row.leave == Leave::kDisjoinThenNewMember) {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(Join(c, port, "carol"), 0);
        EXPECT_TRUE(c.WaitEvent(kConnectedP2P, 20s)) << "no direct path between Carol and Bob";
    }

    ExpectEachOnce(at_bob.Wait(kAlices), kAlices, false);
    EXPECT_TRUE(b.WaitEvent("state 1", 20s));  // DISCONNECTED_P2P
    stop_bob = true;
    bob_writer.join();
    EXPECT_EQ(bob_failed.load(), 0);
    std::vector<uint32_t> at_her;
    {
        std::lock_guard<std::mutex> lock(at_alice.mutex);
        at_her = at_alice.seen;
    }
    // Each once and in order; those written as she left may be lost on
    // their way, either path's.
    ASSERT_GE(at_her.size(), bobs_before);
    for (uint32_t i = 0; i < bobs_before; ++i)
        EXPECT_EQ(at_her[i], i) << "Bob's messages at Alice: lost, twice or out of order";
    EXPECT_TRUE(std::adjacent_find(at_her.begin(), at_her.end(), std::greater_equal<uint32_t>()) == at_her.end())
        << "Bob's messages at Alice: twice or out of order";
    EXPECT_EQ(b.Count("state 1"), 1);
}

INSTANTIATE_TEST_SUITE_P(DirectPathEnd, LeaveMidStream,
                         ::testing::Values(LeaveRow{"DisjoinFlush", Leave::kDisjoinFlush},
                                           LeaveRow{"Deletion", Leave::kDeletion},
                                           LeaveRow{"InToAliceThenDisjoinFlush", Leave::kInToAliceThenDisjoinFlush},
                                           LeaveRow{"DisjoinThenInToBob", Leave::kDisjoinThenInToBob},
                                           LeaveRow{"DisjoinThenNewMember", Leave::kDisjoinThenNewMember}),
                         [](const ::testing::TestParamInfo<LeaveRow>& info) { return info.param.name; });

// Alice leaves from two callbacks at once with both paths live, while the
// host deletes her: her In callback (a third member; the relay path's read
// thread) and her read callback on the direct path, which writes first,
// each call Disjoin(FLUSH). The deletion lets the leave under way finish
// its stops before it joins the paths' threads (joined first, the relay
// path's stop found its threads told to end and its queue and DISCONNECT
// were dropped): the relay gets her DISCONNECT, and Bob hears her leave by
// request (1), not by time-out (4). Rows: how long after the first
// callback began the host deletes her.
struct Leaving {
    ZKNetCL* client = nullptr;
    zknet_test::Signal began;
    std::atomic<bool> read_fired{false};
    std::atomic<bool> deleted{false};
    std::atomic<int> late{0};  // callbacks that returned after DeleteZKNetCL did
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> answers;

    void Answer(const std::string& call, int result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(call, result);
    }
    void Leave(const char* from)
    {
        began.Raise();
        Answer(std::string("Disjoin(FLUSH) from ") + from, client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false));
        if (deleted.load())
            ++late;
    }
};

void WriteAndLeave(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void* user)
{
    auto* leaving = static_cast<Leaving*>(user);
    if (leaving->read_fired.exchange(true))
        return;
    leaving->Answer("WriteText", leaving->client->WriteText(0, "leaving", 0, 1000, nullptr, 0));
    leaving->Leave("the read callback");
}

class DeleteWhileCalledBackOnBothPaths : public P2PUpgradeTest, public ::testing::WithParamInterface<int> {};

TEST_P(DeleteWhileCalledBackOnBothPaths, TheOtherMemberHearsTheLeaveByRequest)
{
    Leaving leaving;  // before the members: Alice's callbacks run until she is gone
    Member a, b;
    leaving.client = a.client();
    a->RegisterReadCallback(WriteAndLeave, &leaving);
    a.OnEvent([&leaving](const std::string& line) {
        if (line.rfind("in carol", 0) == 0)
            leaving.Leave("the In callback");
    });
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ExpectDirect(a, b);
    const std::string alice = std::to_string(a->InstantTag());

    zknet_test::Signal deleted;
    std::thread host([&] {
        leaving.began.Wait(10s);
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
        a.Delete();
        leaving.deleted = true;
        deleted.Raise();
    });
    ASSERT_EQ(b->WriteText(0, "to alice", 0, 1000, nullptr, 0), 0);
    ASSERT_TRUE(relay.SendRaw(a->InstantTag(), zknet_test::InEvent(999, "carol", "viewer")));
    if (!deleted.Wait(60s)) {
        ADD_FAILURE() << "DeleteZKNetCL did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    host.join();
    EXPECT_TRUE(b.WaitEvents([](const std::vector<std::string>& e) {
        return std::any_of(e.begin(), e.end(), [](const std::string& l) { return l.rfind("out alice", 0) == 0; });
    }));
    EXPECT_EQ(b.Count("out alice " + alice + " 1"), 1) << "Bob did not hear Alice leave by request";
    EXPECT_EQ(leaving.late.load(), 0) << "a callback returned after DeleteZKNetCL";
    // Either callback may come too late to be called (the other one's
    // leave stops the path first); what each call answered is one the docs
    // give there.
    std::lock_guard<std::mutex> lock(leaving.mutex);
    for (const auto& [call, result] : leaving.answers)
        EXPECT_TRUE(result == 0 || result == ZKNETCL_ERROR_NOT_CONNECTED ||
                    (call == "WriteText" && result == ZKNETCL_ERROR))
            << call << " answered " << result;
}

INSTANTIATE_TEST_SUITE_P(BothPaths, DeleteWhileCalledBackOnBothPaths, ::testing::Values(0, 25, 50, 100),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "DeletedAfter" + std::to_string(info.param) + "ms";
                         });

// A candidate message that reaches a member before its peer is known and
// does not come from that peer (here stamped with a tag no member has) is
// never used: the race does not dial what it names, and the pair still moves
// to the direct path on the peer's own candidates.
TEST_F(P2PUpgradeTest, CandidatesFromAnotherMemberAreNotUsed)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, kHostAddress, &addr.sin_addr);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    Member a, b;
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_TRUE(a.WaitEvent("sync 0"));
    libzkhp::discovery_info info;
    info.local_ip = {{kHostAddress, ntohs(addr.sin_port)}};
    libzkhp::Candidates forged(info);
    std::string data = std::string("p2pinfo") + forged.Array();
    data.push_back('\0');
    ZKPSnet::BinaryPacker packer(2);
    packer.set_tag_number(999);
    packer.set_fragment_type(static_cast<char>(kFragmentWhole));
    packer.set_data_size(static_cast<uint32_t>(data.size()));
    packer.add_remaining_length(static_cast<int>(data.size()));
    ByteBuf message(1024, 4096);
    packer.Packing(message);
    message.WriteBytes(data.data(), static_cast<int>(data.size()));
    ASSERT_TRUE(relay.SendRaw(a->InstantTag(), std::string(message.Array(), static_cast<size_t>(message.Length()))));
    ASSERT_TRUE(WaitUntil([&] { return Logged(a.client(), "p2p remote info received") == 1; }));

    ASSERT_EQ(Join(b, port, "bob"), 0);
    ExpectDirect(a, b);
    EXPECT_EQ(Logged(a.client(), "p2p remote info from 999 dropped"), 1);
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "the race dialled the forged candidate";
    close(listener);
}

// Lines any client or libzkhp logged containing text.
int LoggedAnywhere(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return static_cast<int>(std::count_if(g_log.begin(), g_log.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Candidate texts as a peer writes them that does not know the certificate
// hash: the relay double takes the member out on the way.
std::string WithoutCertificateHash(const std::string& text)
{
    nlohmann::json j = nlohmann::json::parse(text);
    j.erase("cert_sha256");
    return j.dump();
}

// Members whose candidate texts carry no certificate hash (older peers) are
// not checked and still move to the direct path.
TEST_F(P2PUpgradeTest, TextsWithoutACertificateHashAreNotChecked)
{
    std::atomic<int> rewritten{0};
    Faults faults;
    faults.rewrite_p2pinfo = [&rewritten](const std::string& text) {
        if (text.find("cert_sha256") != std::string::npos)
            ++rewritten;
        return WithoutCertificateHash(text);
    };
    relay.SetFaults(faults);
    Member a, b;
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ExpectDirect(a, b);
    EXPECT_EQ(rewritten.load(), 2);
    ASSERT_EQ(a->WriteText(0, "unchecked", 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
    EXPECT_EQ(relay.ForwardedMessages(), 2u);
}

// What the scripted STUN double tells every member: it is at the namespace's
// address and this port, behind a NAT that maps endpoint-independently.
curalis::testing::StunScript MappedTo(int port)
{
    curalis::testing::StunScript script;
    script.mapping = curalis::testing::StunScript::Mapping::Constant;
    script.publicIp = kHostAddress;
    script.publicPort = port;
    script.refuseChange = true;  // refusals answer at once
    return script;
}

// A STUN server (the scripted double) that maps both members to the relay's
// own address and port (a relay on the namespace's address here): the relay
// is never dialled as the peer's public address; the members meet on their
// private candidates.
TEST_F(P2PUpgradeTest, TheRelaysAddressIsNeverDialledAsThePeers)
{
    RelayServer beside;
    const int beside_port = beside.Start(0, kHostAddress);
    ASSERT_GT(beside_port, 0);
    curalis::testing::StunFixture stun("127.0.0.1", "127.0.0.2", 3478, 3479, MappedTo(beside_port));
    Member a, b;
    for (Member* m : {&a, &b}) {
        (*m)->SetStunServer("127.0.0.1", 3478);
        ASSERT_EQ((*m)->Join(kHostAddress, std::to_string(beside_port).c_str(), "room", 0,
                             m == &a ? "alice" : "bob", "viewer", true, 5000),
                  0);
    }
    ExpectDirect(a, b);
    EXPECT_EQ(LoggedAnywhere("TryConnect to"), 0);
    EXPECT_EQ(Logged(a.client(), "not dialled: the relay's address"), 1);
    EXPECT_EQ(Logged(b.client(), "not dialled: the relay's address"), 1);
    EXPECT_EQ(beside.AcceptedConnections(), 2);
}

// A third party at the address a STUN server maps the members to: it
// accepts every connection and speaks TLS with what it is given (its own
// certificate in either role), keeping every byte of data that reaches it.
class ThirdParty {
public:
    enum class Role { kServer, kClient };

    ThirdParty(const char* address, int port, Role role) : role_(role)
    {
        server_ctx_ = th::makeSelfSignedServerContext("third party");
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        if (server_ctx_ != nullptr && client_ctx_ != nullptr) {
            SSL_CTX_use_certificate(client_ctx_, SSL_CTX_get0_certificate(server_ctx_));
            SSL_CTX_use_PrivateKey(client_ctx_, SSL_CTX_get0_privatekey(server_ctx_));
        }
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &addr.sin_addr);
        listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     listen(listener_, 8) == 0 && server_ctx_ != nullptr && client_ctx_ != nullptr;
        if (listening_)
            acceptor_ = std::thread([this] { Accept(); });
    }
    ~ThirdParty()
    {
        shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : sessions_)
            t.join();
        for (int fd : fds_)
            close(fd);
        close(listener_);
        SSL_CTX_free(client_ctx_);
        SSL_CTX_free(server_ctx_);
    }
    bool listening() const { return listening_; }
    int connections() { return accepted_.load(); }
    int ended() { return ended_.load(); }
    std::string data()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }

private:
    void Accept()
    {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(fd);
            sessions_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd)
    {
        SSL* ssl = SSL_new(role_ == Role::kServer ? server_ctx_ : client_ctx_);
        SSL_set_fd(ssl, fd);
        const int r = role_ == Role::kServer ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) {
            char buffer[4096];
            int n;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                data_.append(buffer, static_cast<size_t>(n));
            }
        }
        SSL_free(ssl);
        ++ended_;
    }

    Role role_;
    SSL_CTX* server_ctx_ = nullptr;
    SSL_CTX* client_ctx_ = nullptr;
    int listener_ = -1;
    bool listening_ = false;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    std::string data_;
};

// A STUN server that maps both members to a third party's listener, with
// the members' private candidates out of reach (new connections to the
// private ports are dropped): the race connects each member to the third
// party. The third party plays the TLS server (the member that dials as TLS
// client must refuse it) or the TLS client (the member that serves must
// refuse it); either way the host's data never reaches it, and both members
// stay on the relay.
TEST_F(P2PUpgradeTest, AThirdPartyAtAMappedAddressNeverGetsTheHostsData)
{
    const std::string nft = th::findProgram("nft");
    if (nft.empty())
        GTEST_SKIP() << "SKIPPED: nft (nftables) is not installed";
    th::TempDir rules("zknet-third");
    th::writeFile(rules / "private.nft",
                  std::string("table ip zknetthird {\n"
                              "  chain in { type filter hook input priority 0; ip daddr ") +
                      kHostAddress +
                      " tcp dport 50000-65535 tcp flags & (syn | ack) == syn drop; }\n"
                      "}\n");
    th::ChildProcess load({nft, "-f", (rules / "private.nft").string()});
    auto loaded = load.wait(10s);
    ASSERT_TRUE(loaded && WIFEXITED(*loaded) && WEXITSTATUS(*loaded) == 0) << "nft rules failed";
    constexpr int kThirdPartyPort = 4443;
    curalis::testing::StunFixture stun("127.0.0.1", "127.0.0.2", 3478, 3479, MappedTo(kThirdPartyPort));

    struct Case {
        const char* name;
        ThirdParty::Role role;
    } cases[] = {
        {"third party as TLS server", ThirdParty::Role::kServer},
        {"third party as TLS client", ThirdParty::Role::kClient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The members of the last case have left; their lines go.
        ASSERT_TRUE(WaitUntil([&] { return relay.Members("room").empty(); }));
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        ThirdParty third(kHostAddress, kThirdPartyPort, c.role);
        ASSERT_TRUE(third.listening());
        Member a, b;
        a->SetStunServer("127.0.0.1", 3478);
        b->SetStunServer("127.0.0.1", 3478);
        ASSERT_EQ(Join(a, port, "alice"), 0);
        ASSERT_EQ(Join(b, port, "bob"), 0);
        // Both upgrade attempts have run to their end, whatever came of them.
        ASSERT_TRUE(WaitUntil([&] { return Logged(a.client(), "End P2PEventHandler") == 1 &&
                                           Logged(b.client(), "End P2PEventHandler") == 1; }, 40s));
        // Both raced to the third party and nowhere else.
        EXPECT_EQ(third.connections(), 2);
        EXPECT_EQ(a.Count(kConnectedP2P), 0);
        EXPECT_EQ(b.Count(kConnectedP2P), 0);
        EXPECT_EQ(a->GetConnectionType(), 2);
        EXPECT_EQ(b->GetConnectionType(), 2);
        // Host data from each member goes through the relay to the other.
        const uint64_t before = relay.ForwardedMessages();
        const std::string secret = Pattern(3000, 's');
        ASSERT_EQ(a->WriteBinary(0, const_cast<char*>(secret.data()), static_cast<int>(secret.size()), 0, 5000,
                                 nullptr, 0), 0);
        ASSERT_EQ(b->WriteBinary(0, const_cast<char*>(secret.data()), static_cast<int>(secret.size()), 0, 5000,
                                 nullptr, 0), 0);
        EXPECT_TRUE(a.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
        EXPECT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
        EXPECT_EQ(relay.ForwardedMessages(), before + 2);
        EXPECT_EQ(Logged(a.client(), "did not show the certificate") +
                      Logged(b.client(), "did not show the certificate"),
                  1);
        // Once both members are gone, every connection of the third party
        // has ended: what it got is all it will get.
        a.Delete();
        b.Delete();
        ASSERT_TRUE(WaitUntil([&] { return third.ended() == third.connections(); }, 20s));
        EXPECT_EQ(third.data().size(), 0u) << "the third party got host data";
    }
}

// With recording on, the join runs without the direct path: no
// hole-punching instance is made and nothing moves off the relay.
TEST_F(P2PUpgradeTest, RecordingClientsStayOnTheRelay)
{
    Member a, b;
    a->SetVideoRecord(true);
    b->SetAudioRecord(true);
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    ASSERT_TRUE(b.WaitEvent("sync 1 alice"));
    ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));
    EXPECT_EQ(Logged(a.client(), "recording mode on, disable P2P mode"), 1);
    EXPECT_EQ(Logged(b.client(), "recording mode on, disable P2P mode"), 1);
    ASSERT_EQ(a->WriteText(0, "relayed", 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
    EXPECT_EQ(relay.ForwardedMessages(), 1u);
    EXPECT_EQ(UpgradeThreads(), 0);
    EXPECT_EQ(a->GetConnectionType(), 2);
}

// The connected-state callback of a new direct path runs on the direct path
// thread while it holds the P2P mutex: a call from there that would wait for
// that mutex (leaving, dropping the direct path, joining) is refused at once
// instead of hanging; writing works, over the new path.
TEST_F(P2PUpgradeTest, TheDirectPathsCallbackIsRefusedWhatWouldWaitForIt)
{
    std::promise<std::vector<int>> called;  // before the members: their callbacks run until they are gone
    std::atomic<bool> once{false};
    Member a, b;
    a.OnEvent([&](const std::string& line) {
        if (line != kConnectedP2P || once.exchange(true))
            return;
        const std::string p = std::to_string(port);
        called.set_value({a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), a->DisconnectP2P() ? 1 : 0,
                          a->Join("127.0.0.1", p.c_str(), "room", 0, "alice", "viewer", true, 5000),
                          a->WriteText(0, "from the callback", 0, 1000, nullptr, 0)});
    });
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob"), 0);
    std::future<std::vector<int>> results = called.get_future();
    ASSERT_EQ(results.wait_for(30s), std::future_status::ready) << "a call from the callback did not return";
    EXPECT_EQ(results.get(), (std::vector<int>{ZKNETCL_ERROR_BUSY, 0, ZKNETCL_ERROR_BUSY, 0}));
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
    EXPECT_EQ(b.Deliveries()[0].data, std::string("from the callback", 18));
    EXPECT_EQ(relay.ForwardedMessages(), 2u) << "only the candidate messages went through the relay";
    EXPECT_TRUE(a->IsP2PEstablished());
    EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    EXPECT_EQ(a.Count("state 1"), 1) << "the direct path stopped";
}

// The relay dies while discovery holds the P2P mutex (a STUN server that
// takes the connection and never answers makes it wait), and the relay
// path's read thread waits for that mutex with the peer's candidates. The
// direct path thread, looking for the relay path to send its own, finds it
// dead: it must not stop and join it there (its read thread waits for the
// mutex that thread holds); it gives up on the dead path and ends.
TEST_F(P2PUpgradeTest, TheRelayDyingWhileDiscoveryHoldsTheP2PMutex)
{
    const int stun = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stun, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, kHostAddress, &addr.sin_addr);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(stun, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(stun, 4), 0);
    ASSERT_EQ(getsockname(stun, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    Member a, b;
    a->SetStunServer(kHostAddress, ntohs(addr.sin_port));
    ASSERT_EQ(Join(a, port, "alice"), 0);
    ASSERT_EQ(Join(b, port, "bob", false), 0);
    ASSERT_TRUE(WaitUntil([&] { return Logged(a.client(), "P2P Discovery") == 1; }));
    const char candidates[] = "p2pinfo{}";
    ASSERT_EQ(b->WriteBinary(0, const_cast<char*>(candidates), sizeof candidates, 0, 1000, nullptr, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return Logged(a.client(), "candidate message from") == 1; }));
    relay.Stop();
    // Writes until the relay path's write thread finds the relay gone.
    for (int i = 0; i < 20 && a.Count("disconnect") == 0; ++i) {
        EXPECT_EQ(a->WriteText(0, "into the void", 0, 1000, nullptr, 0), 0);
        a.WaitEvent("disconnect", 500ms);
    }
    ASSERT_EQ(a.Count("disconnect"), 1);
    EXPECT_TRUE(WaitUntil([] { return UpgradeThreads() == 0; }, 30s)) << "the direct path thread hangs";
    EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    close(stun);
}

// Remote addresses of the established TCP connections listed in a
// /proc/.../net/tcp file (addresses as the kernel prints them: the 32-bit
// value in network order, read as a host number).
std::vector<std::string> EstablishedPeers(const std::string& file)
{
    std::vector<std::string> peers;
    std::ifstream tcp(file);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "01" || remote.size() < 8)
            continue;
        in_addr address{};
        address.s_addr = static_cast<uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &address, text, sizeof text);
        peers.emplace_back(text);
    }
    return peers;
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

const char* const kPeerDirEnv = "ZKNET_NAT_PEER_DIR";
const char* const kPeerPortEnv = "ZKNET_NAT_RELAY_PORT";
constexpr const char* kRelayAddress = "192.0.2.1";
const char* const kRouterA = "203.0.113.1";
const char* const kRouterB = "198.51.100.1";

// Two hosts, each behind a router of its own that masquerades its private
// network (nftables), with coturn and the relay double on the public side:
//
//   hostA 10.1.0.2 - natA 203.0.113.1 -+- public (this namespace): relay and
//   hostB 10.2.0.2 - natB 198.51.100.1 -+  coturn on 192.0.2.1 and 192.0.2.2
//
// The private candidates cannot be reached from the other side; both learn
// endpoint-independent mapping from coturn and meet by a simultaneous open
// between the routers' public addresses. The routers drop unsolicited SYNs
// to themselves (a reset would end the single direct dial of the side that
// comes first).
class P2PNatTest : public ::testing::Test {
protected:
    static constexpr const char* kStun1 = kRelayAddress;
    static constexpr const char* kStun2 = "192.0.2.2";

    void SetUp() override
    {
        const std::string prefix = "zkn" + std::to_string(getpid());
        natA_ = prefix + "na";
        natB_ = prefix + "nb";
        hostA_ = prefix + "ha";
        hostB_ = prefix + "hb";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "SKIPPED: network namespaces are not permitted here (unshare(CLONE_NEWNET): "
                         << std::strerror(errno) << ")";
        if (th::findProgram("nft").empty())
            GTEST_SKIP() << "SKIPPED: nft (nftables) is not installed";
        if (th::findProgram("turnserver").empty())
            GTEST_SKIP() << "SKIPPED: coturn (turnserver) is not installed";
        const std::vector<std::vector<std::string>> steps = {
            {"link", "set", "lo", "up"},
            {"addr", "add", std::string(kStun1) + "/32", "dev", "lo"},
            {"addr", "add", std::string(kStun2) + "/32", "dev", "lo"},
            {"netns", "add", natA_},
            {"netns", "add", natB_},
            {"netns", "add", hostA_},
            {"netns", "add", hostB_},
        };
        for (const auto& step : steps) {
            const std::string error = th::runIp(step);
            ASSERT_TRUE(error.empty()) << error;
            if (step[0] == "netns")
                made_.push_back(step[2]);
        }
        Side(natA_, hostA_, "zkpa", "zkha", kRouterA, "203.0.113.254", "10.1.0");
        Side(natB_, hostB_, "zkpb", "zkhb", kRouterB, "198.51.100.254", "10.2.0");
        ASSERT_FALSE(HasFatalFailure());
        th::writeFile("/proc/sys/net/ipv4/ip_forward", "1\n");
        coturn_ = std::make_unique<th::CoturnServer>(kStun1, kStun2, 3478, 3479);
        ASSERT_TRUE(coturn_->error().empty()) << coturn_->error();
        port_ = relay_.Start(0, kStun1);
        ASSERT_GT(port_, 0);
    }

    void TearDown() override
    {
        relay_.Stop();
        coturn_.reset();
        for (const std::string& name : made_)
            th::runIp({"netns", "del", name});
    }

    // A router namespace joined to this one by a veth pair (public side) and
    // to its host by another (private side, net.1 router, net.2 host).
    void Side(const std::string& router, const std::string& host, const std::string& up, const std::string& down,
              const std::string& publicAddress, const std::string& gateway, const std::string& net)
    {
        const std::vector<std::vector<std::string>> steps = {
            {"-n", router, "link", "set", "lo", "up"},
            {"-n", host, "link", "set", "lo", "up"},
            {"link", "add", up + "0", "type", "veth", "peer", "name", up + "1", "netns", router},
            {"addr", "add", gateway + "/24", "dev", up + "0"},
            {"link", "set", up + "0", "up"},
            {"-n", router, "addr", "add", publicAddress + "/24", "dev", up + "1"},
            {"-n", router, "link", "set", up + "1", "up"},
            {"-n", router, "route", "add", "default", "via", gateway},
            {"-n", router, "link", "add", down + "0", "type", "veth", "peer", "name", down + "1", "netns", host},
            {"-n", router, "addr", "add", net + ".1/24", "dev", down + "0"},
            {"-n", router, "link", "set", down + "0", "up"},
            {"-n", host, "addr", "add", net + ".2/24", "dev", down + "1"},
            {"-n", host, "link", "set", down + "1", "up"},
            {"-n", host, "route", "add", "default", "via", net + ".1"},
        };
        for (const auto& step : steps) {
            const std::string error = th::runIp(step);
            ASSERT_TRUE(error.empty()) << error;
        }
        bool forwarding = false;
        InNamespace(router, [&] {
            th::writeFile("/proc/sys/net/ipv4/ip_forward", "1\n");
            auto value = th::readFile("/proc/sys/net/ipv4/ip_forward");
            forwarding = value && !value->empty() && value->front() == '1';
        });
        ASSERT_TRUE(forwarding);
        th::TempDir rules("zknet-nat");
        th::writeFile(rules / "nat.nft",
                      "table ip zknetnat {\n"
                      "  chain post { type nat hook postrouting priority 100; oifname \"" + up +
                          "1\" masquerade; }\n"
                          "  chain in { type filter hook input priority 0; iifname \"" + up +
                          "1\" tcp flags & (syn | ack) == syn ct state new drop; }\n"
                          "}\n");
        th::ChildProcess nft({th::findProgram("ip"), "netns", "exec", router, th::findProgram("nft"), "-f",
                              (rules / "nat.nft").string()});
        auto status = nft.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "nft rules failed in " << router;
    }

    // Runs fn on a thread of its own inside the named namespace; threads it
    // starts stay there.
    static void InNamespace(const std::string& name, const std::function<void()>& fn)
    {
        std::thread t([&] {
            const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            const bool entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered)
                fn();
        });
        t.join();
    }

    static std::vector<std::string> EstablishedPeersIn(const std::string& name)
    {
        std::vector<std::string> peers;
        InNamespace(name, [&] { peers = EstablishedPeers("/proc/thread-self/net/tcp"); });
        return peers;
    }

    int JoinFrom(const std::string& host, Member& m, const std::string& identifier)
    {
        int result = -100;
        InNamespace(host, [&] {
            m->SetStunServer(kStun1, 3478);
            result = m->Join(kStun1, std::to_string(port_).c_str(), "room", 0, identifier.c_str(), "viewer", true,
                             5000);
        });
        return result;
    }

    std::string natA_, natB_, hostA_, hostB_;
    std::vector<std::string> made_;
    std::unique_ptr<th::CoturnServer> coturn_;
    RelayServer relay_;
    int port_ = 0;
};

// Member B runs in a process of its own inside hostB: this same program,
// told by the environment to play the peer.
TEST_F(P2PNatTest, BehindTwoNatsThePublicPathWins)
{
    th::TempDir exchange("zknet-nat");
    Member a;
    ASSERT_EQ(JoinFrom(hostA_, a, "alice"), 0);
    th::ChildProcess::Options options;
    options.env[kPeerDirEnv] = exchange.path().string();
    options.env[kPeerPortEnv] = std::to_string(port_);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    th::ChildProcess peer({th::findProgram("ip"), "netns", "exec", hostB_, self, "--gtest_filter=P2PNatPeer.Serve"},
                          options);
    ASSERT_TRUE(a.WaitEvent(kConnectedP2P, 30s));
    EXPECT_EQ(a->GetConnectionType(), 1);
    // Host A holds a connection to B's router: the one the direct path runs
    // on (the relay is reached at 192.0.2.1, B's private address not at all).
    EXPECT_TRUE(Contains(EstablishedPeersIn(hostA_), kRouterB));
    const uint64_t before = relay_.ForwardedMessages();
    ASSERT_EQ(a->WriteText(0, "through two NATs", 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(a.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }, 20s));
    EXPECT_EQ(a.Deliveries()[0].data, std::string("back: through two NATs", 23));
    EXPECT_EQ(relay_.ForwardedMessages(), before);
    auto seen = th::awaitFile(exchange.path() / "peer.result", 20s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, std::string("type 1, router A reached"));
    th::publishFile(exchange.path() / "done", "done");
    auto status = peer.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The peer's side of the test above; does nothing unless started by it.
TEST(P2PNatPeer, Serve)
{
    const char* dir = std::getenv(kPeerDirEnv);
    const char* port = std::getenv(kPeerPortEnv);
    if (dir == nullptr || port == nullptr)
        GTEST_SKIP() << "runs only as the peer of P2PNatTest";
    const std::filesystem::path exchange = dir;
    Member b;
    b->SetStunServer(kRelayAddress, 3478);
    ASSERT_EQ(b->Join(kRelayAddress, port, "room", 0, "bob", "viewer", true, 5000), 0);
    ASSERT_TRUE(b.WaitEvent(kConnectedP2P, 30s));
    ASSERT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }, 20s));
    const std::string text = b.Deliveries()[0].data;
    const std::string answer = "back: " + text.substr(0, text.find('\0'));
    ASSERT_EQ(b->WriteText(0, answer.c_str(), 0, 5000, nullptr, 0), 0);
    const bool routerA = Contains(EstablishedPeers("/proc/self/net/tcp"), kRouterA);
    th::publishFile(exchange / "peer.result",
            "type " + std::to_string(b->GetConnectionType()) + (routerA ? ", router A reached" : ", router A not reached"));
    ASSERT_TRUE(th::awaitFile(exchange / "done", 30s));
}

}  // namespace

