// Clients on the relay path, against the relay test double: membership and
// its events, target lists, whole and reassembled messages, senders that
// share a node, keep-alive, and leaving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayServer.h"
#include "TestHarness.h"
#include "ZknetMember.h"
#include "binary_packer.h"
#include "connection.h"
#include "relay_wire.h"
#include "video_packer.h"

using curalis::testing::ChildProcess;
using curalis::testing::relay::Faults;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using zknet_test::Delivery;
using zknet_test::Member;
using namespace std::chrono_literals;

namespace {

// Payload bytes that fit one bucket of a binary message without targets:
// 16384 - (3 + 4 + 8).
constexpr int kCap = 16369;

std::string Pattern(size_t size, char seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return data;
}

// One piece of a binary message as a relay (or a direct peer) would send it,
// stamped with whatever sender tag it likes.
std::string Piece(uint32_t tag, uint8_t node, uint8_t fragment, uint32_t data_size, const std::string& payload)
{
    ZKPSnet::BinaryPacker packer(2);
    packer.set_tag_number(tag);
    packer.set_node_number(static_cast<char>(node));
    packer.set_fragment_type(static_cast<char>(fragment));
    packer.set_data_size(data_size);
    packer.add_remaining_length(static_cast<int>(payload.size()));
    ByteBuf buf(256, 1 << 20);
    packer.Packing(buf);
    buf.WriteBytes(const_cast<char*>(payload.data()), static_cast<int>(payload.size()));
    return std::string(buf.Array(), static_cast<size_t>(buf.Length()));
}

// Alice, then Bob, in one room, once Alice has seen Bob come.
void JoinAliceAndBob(Member& a, Member& b, int port)
{
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    ASSERT_EQ(b.Join(port, "room", "bob"), 0);
    ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));
    // Bob holds Alice once his member list names her: the relay answers
    // the list after the join returned, and a test that stops the relay
    // before it did had Alice's leaving reach Bob before the list.
    ASSERT_TRUE(b.WaitEvents([](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("sync ", 0) == 0 && line.find(" alice") != std::string::npos;
        });
    })) << "Bob's member list did not name Alice";
}

class RelayPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = relay.Start();
        ASSERT_GT(port, 0);
    }
    // Data frames the relay received from the member with this tag.
    std::vector<Received> DataFrom(uint32_t tag, uint8_t type)
    {
        std::vector<Received> out;
        for (const Received& r : relay.ReceivedMessages())
            if (r.member == tag && r.frame.type == type)
                out.push_back(r);
        return out;
    }

    RelayServer relay;
    int port = 0;
};

TEST_F(RelayPathTest, MembersSeeEachOtherComeAndGo)
{
    Member a, b, c;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    EXPECT_TRUE(a->IsAlive());
    EXPECT_EQ(a->GetConnectionType(), 2);
    EXPECT_NE(a->InstantTag(), 0u);
    // The relay answers the first member's sync request with an empty array.
    EXPECT_TRUE(a.WaitEvent("sync 0"));
    EXPECT_EQ(a.Count("state 2"), 1) << "CONNECTED_RELAY";

    ASSERT_EQ(b.Join(port, "room", "bob"), 0);
    const std::string in_bob = "in bob " + std::to_string(b->InstantTag());
    EXPECT_TRUE(b.WaitEvent("sync 1 alice"));
    EXPECT_TRUE(a.WaitEvent(in_bob));
    ASSERT_EQ(c.Join(port, "room", "carol"), 0);
    EXPECT_TRUE(c.WaitEvent("sync 2 alice bob"));
    const std::string in_carol = "in carol " + std::to_string(c->InstantTag());
    EXPECT_TRUE(a.WaitEvent(in_carol));
    EXPECT_TRUE(b.WaitEvent(in_carol));
    EXPECT_EQ(a->MemberCount(), 2);
    EXPECT_EQ(c->MemberCount(), 2);
    // Each In event was acknowledged to the relay.
    EXPECT_TRUE(relay.WaitFor([&](const Received& r) { return r.member == a->InstantTag() && r.frame.event() == 2; },
                              5s));

    // Leaving: the others hear of it with the reason "requested by the user".
    const unsigned tag_c = c->InstantTag();
    EXPECT_EQ(c->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    EXPECT_TRUE(c->IsDisjoinOrIng());
    EXPECT_FALSE(c->IsAlive());
    EXPECT_EQ(c->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), ZKNETCL_ERROR_NOT_CONNECTED);
    const std::string out_carol = "out carol " + std::to_string(tag_c) + " 1";
    EXPECT_TRUE(a.WaitEvent(out_carol));
    EXPECT_TRUE(b.WaitEvent(out_carol));
    EXPECT_EQ(a->MemberCount(), 1);
    EXPECT_EQ(c.Count("state 3"), 1) << "DISCONNECTED_RELAY once";
    EXPECT_TRUE(relay.WaitFor([&](const Received& r) { return r.member == tag_c && r.frame.type == 5; }, 5s))
        << "DISCONNECT reached the relay";

    // Writes of a client that left find no path.
    EXPECT_EQ(c->WriteText(0, "late", 0, 1000, nullptr, 0), ZKNETCL_ERROR_NOT_CONNECTED);
    // A second join of the same client object works again.
    ASSERT_EQ(c.Join(port, "room", "carol"), 0);
    EXPECT_TRUE(a.WaitEvent("in carol " + std::to_string(c->InstantTag())));
}

TEST_F(RelayPathTest, TargetsWholeMessagesAndPieces)
{
    Member a, b, c;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    ASSERT_EQ(b.Join(port, "room", "bob"), 0);
    ASSERT_EQ(c.Join(port, "room", "carol"), 0);
    ASSERT_TRUE(a.WaitEvent("in carol " + std::to_string(c->InstantTag())));

    // Text to a target list reaches only its target; a broadcast after it
    // shows that c has heard everything a sent before.
    unsigned only_b[] = {b->InstantTag()};
    ASSERT_EQ(a->WriteText(3, "for bob", 0, 5000, only_b, 1), 0);
    ASSERT_EQ(a->WriteText(3, "for all", 0, 5000, nullptr, 0), 0);
    auto texts = [](const std::vector<Delivery>& d) {
        std::vector<std::string> out;
        for (const Delivery& x : d)
            if (x.type == ZKNet::MESSAGE::TEXT)
                out.push_back(x.data);
        return out;
    };
    const std::string for_bob("for bob\0", 8), for_all("for all\0", 8);
    ASSERT_TRUE(c.WaitDeliveries([&](const std::vector<Delivery>& d) { return texts(d).size() == 1; }));
    EXPECT_EQ(texts(c.Deliveries()), std::vector<std::string>{for_all});
    ASSERT_TRUE(b.WaitDeliveries([&](const std::vector<Delivery>& d) { return texts(d).size() == 2; }));
    EXPECT_EQ(texts(b.Deliveries()), (std::vector<std::string>{for_bob, for_all}));
    Delivery first = b.Deliveries().front();
    EXPECT_EQ(first.tag, a->InstantTag());
    EXPECT_EQ(first.node, 3);
    EXPECT_EQ(first.order, ZKNet::ORDER::WHOLE);
    EXPECT_EQ(first.total, 8) << "a text is delivered with its terminating zero";

    // 100 KB arrives whole; 2 MB (four reassembly buffers) arrives in pieces
    // numbered 1, 2, ... and a last one numbered 0, each with the total size.
    const std::string small = Pattern(100 * 1024, 'a');
    const std::string large = Pattern(2 * 1024 * 1024, 'k');
    ASSERT_EQ(a->WriteBinary(1, const_cast<char*>(small.data()), static_cast<int>(small.size()), 0, 5000, only_b, 1), 0);
    ASSERT_EQ(a->WriteBinary(2, const_cast<char*>(large.data()), static_cast<int>(large.size()), 0, 5000, only_b, 1), 0);
    auto binaries = [](const std::vector<Delivery>& d) {
        std::vector<Delivery> out;
        for (const Delivery& x : d)
            if (x.type == ZKNet::MESSAGE::BINARY)
                out.push_back(x);
        return out;
    };
    ASSERT_TRUE(b.WaitDeliveries([&](const std::vector<Delivery>& d) {
        auto bin = binaries(d);
        return !bin.empty() && bin.back().node == 2 && bin.back().order == ZKNet::ORDER::LAST;
    }));
    std::vector<Delivery> got = binaries(b.Deliveries());
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].order, ZKNet::ORDER::WHOLE);
    EXPECT_EQ(got[0].total, static_cast<int>(small.size()));
    EXPECT_TRUE(got[0].data == small);
    std::string joined;
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].node, 2);
        EXPECT_EQ(got[i].total, static_cast<int>(large.size()));
        EXPECT_EQ(got[i].order, i + 1 == got.size() ? 0 : static_cast<int>(i)) << "piece " << i;
        joined += got[i].data;
    }
    EXPECT_EQ(got.size(), 5u) << "four buffers of 512 KiB: pieces 1, 2, 3, then 0";
    EXPECT_TRUE(joined == large) << "pieces put together differ";
    EXPECT_TRUE(binaries(c.Deliveries()).empty()) << "c was not a target";

    // On the wire: the 100 KB message went as a first piece, middle pieces of
    // the full cap, and a last piece with the rest, each carrying the whole size.
    std::vector<Received> frames = DataFrom(a->InstantTag(), 11);
    ASSERT_GE(frames.size(), 8u);
    const int pieces = (static_cast<int>(small.size()) - kCap) / kCap + 2;
    for (int i = 0; i < pieces; ++i)
        EXPECT_EQ(frames[i].frame.fragment, i == 0 ? 2 : (i == pieces - 1 ? 4 : 3)) << "piece " << i;
}

TEST_F(RelayPathTest, PiecesAtTheCapBoundary)
{
    Member a, b;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    ASSERT_EQ(b.Join(port, "room", "bob"), 0);
    ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));

    // One byte below the cap goes whole; exactly the cap as a first piece and
    // an empty last piece; a text of twice the cap as three whole texts.
    struct Case {
        int length;
        std::vector<int> fragments;
    };
    const std::vector<Case> cases = {{kCap - 1, {1}}, {kCap, {2, 4}}, {2 * kCap + 5, {2, 3, 4}}};
    for (const Case& c : cases) {
        const size_t before = DataFrom(a->InstantTag(), 11).size();
        const std::string data = Pattern(static_cast<size_t>(c.length), 'q');
        ASSERT_EQ(a->WriteBinary(4, const_cast<char*>(data.data()), c.length, 0, 5000, nullptr, 0), 0);
        ASSERT_TRUE(b.WaitDeliveries([&](const std::vector<Delivery>& d) {
            return !d.empty() && d.back().total == c.length && d.back().order == ZKNet::ORDER::WHOLE;
        })) << c.length;
        EXPECT_TRUE(b.Deliveries().back().data == data) << c.length;
        std::vector<Received> frames = DataFrom(a->InstantTag(), 11);
        ASSERT_EQ(frames.size(), before + c.fragments.size()) << c.length;
        for (size_t i = 0; i < c.fragments.size(); ++i)
            EXPECT_EQ(frames[before + i].frame.fragment, c.fragments[i]) << c.length << " piece " << i;
    }

    const int text_cap = 16384 - (3 + 2 + 8);
    const std::string text = Pattern(static_cast<size_t>(2 * text_cap), 'A');
    ASSERT_EQ(a->WriteText(5, text.c_str(), 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitDeliveries([&](const std::vector<Delivery>& d) {
        int n = 0;
        for (const Delivery& x : d)
            n += x.type == ZKNet::MESSAGE::TEXT ? 1 : 0;
        return n == 3;
    }));
    std::vector<std::string> pieces;
    for (const Delivery& x : b.Deliveries())
        if (x.type == ZKNet::MESSAGE::TEXT)
            pieces.push_back(x.data.substr(0, x.data.size() - 1));
    EXPECT_EQ(pieces[0].size(), static_cast<size_t>(text_cap));
    EXPECT_EQ(pieces[1].size(), static_cast<size_t>(text_cap));
    EXPECT_EQ(pieces[2], "") << "a text of a multiple of the cap ends with an empty one";
    EXPECT_TRUE(pieces[0] + pieces[1] == text);
}

TEST_F(RelayPathTest, TwoSendersOnOneNodeStayApart)
{
    Member a, b, c;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    ASSERT_EQ(b.Join(port, "room", "bob"), 0);
    ASSERT_EQ(c.Join(port, "room", "carol"), 0);
    ASSERT_TRUE(a.WaitEvent("in carol " + std::to_string(c->InstantTag())));
    ASSERT_TRUE(b.WaitEvent("in carol " + std::to_string(c->InstantTag())));

    // Both send fragmented messages on node 1 at the same time; the relay
    // interleaves their pieces.
    constexpr int kMessages = 6;
    const std::string from_a = Pattern(200 * 1024, 'a');
    const std::string from_b = Pattern(200 * 1024, 'B');
    unsigned to_c[] = {c->InstantTag()};
    auto send = [&](Member& m, const std::string& data) {
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(m->WriteBinary(1, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0, 5000, to_c,
                                     1),
                      0);
    };
    std::thread ta([&] { send(a, from_a); });
    std::thread tb([&] { send(b, from_b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(c.WaitDeliveries([&](const std::vector<Delivery>& d) { return d.size() == 2 * kMessages; }, 20s))
        << c.Deliveries().size();
    for (const Delivery& d : c.Deliveries()) {
        EXPECT_EQ(d.order, ZKNet::ORDER::WHOLE);
        const std::string& expected = d.tag == a->InstantTag() ? from_a : from_b;
        EXPECT_TRUE(d.data == expected) << "a message from " << d.tag << " was mixed with another";
    }
    EXPECT_TRUE(c->IsAlive());
}

TEST_F(RelayPathTest, StalledBodiesAndDestoryEcho)
{
    Member a, b;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    ASSERT_EQ(b.Join(port, "room", "bob"), 0);
    ASSERT_TRUE(a.WaitEvent("in bob " + std::to_string(b->InstantTag())));

    // Every frame to the members now arrives in two parts 1.5 s apart: no
    // message may be cut or misread.
    Faults stall;
    stall.stall_mid_body_ms = 1500;
    relay.SetFaults(stall);
    const std::string data = Pattern(40000, 'x');
    ASSERT_EQ(a->WriteBinary(7, const_cast<char*>(data.data()), static_cast<int>(data.size()), 0, 5000, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitDeliveries([&](const std::vector<Delivery>& d) { return !d.empty(); }, 20s));
    EXPECT_TRUE(b.Deliveries().back().data == data);
    relay.SetFaults(Faults{});

    // A Destory event goes back to the relay unchanged.
    ASSERT_TRUE(relay.SendDestory(a->InstantTag()));
    EXPECT_TRUE(relay.WaitFor([&](const Received& r) { return r.member == a->InstantTag() && r.frame.event() == 7; },
                              5s));
    EXPECT_TRUE(a->IsAlive());
    EXPECT_TRUE(b->IsAlive());
}

// A received message that ends the path: an acknowledgement type only the
// server receives. The READ exception carries the handler's code.
TEST_F(RelayPathTest, MessageOnlyTheServerTakesEndsThePath)
{
    Member a;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    // An In acknowledgement (event 2), as the relay would never send it.
    std::string ack = std::string("\xC2\x00\x00\x00\x00\x00\x01\x02", 8);
    ASSERT_TRUE(relay.SendRaw(a->InstantTag(), ack));
    ASSERT_TRUE(a.WaitExceptions(1));
    zknet_test::Exception e = a.Exceptions().front();
    EXPECT_EQ(e.command, ZKNet::COMMAND::READ);
    EXPECT_EQ(e.error, ZKNETCL_ERROR);
    EXPECT_EQ(e.data, ack);
    EXPECT_EQ(a->GetLastError(), 34216);
    EXPECT_TRUE(a.WaitEvent("disconnect"));
    EXPECT_EQ(a.Count("disconnect"), 1);
    // The dead path is pruned at the next lookup.
    for (int i = 0; i < 100 && a->IsAlive(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(a->IsAlive());
    EXPECT_EQ(a->WriteText(0, "x", 0, 100, nullptr, 0), ZKNETCL_ERROR_NOT_CONNECTED);
    EXPECT_EQ(a->ConnectionCount(), 0);
}

// Keep-alive with a short interval (the knob for 3 s): 30 quiet intervals
// pass while the relay answers; without answers the path is given up once
// the idle limit passes.
TEST_F(RelayPathTest, KeepAliveHoldsWithAnswersAndEndsWithout)
{
    Member a;
    a->SetKeepAliveInterval(100);
    a->SetTimeout(15000, 500);
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(a->IsAlive());
    int pings = 0;
    for (const Received& r : relay.ReceivedMessages())
        pings += r.member == a->InstantTag() && r.frame.type == 3 ? 1 : 0;
    EXPECT_GE(pings, 10) << "a keep-alive request every quiet interval";
    EXPECT_TRUE(a.Exceptions().empty());

    Faults silent;
    silent.ignore_pings = true;
    relay.SetFaults(silent);
    ASSERT_TRUE(a.WaitExceptions(1, 10s));
    zknet_test::Exception e = a.Exceptions().front();
    EXPECT_EQ(e.command, ZKNet::COMMAND::READ);
    EXPECT_EQ(e.step, ZKNet::STEP::NONE) << "no data was read before";
    EXPECT_EQ(a->GetLastError(), 34112);
    EXPECT_TRUE(a.WaitEvent("disconnect"));
    for (int i = 0; i < 100 && a->IsAlive(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(a->IsAlive());
}

// The diagnosis application's road: join on one thread, leave on a second,
// delete on a third.
TEST_F(RelayPathTest, JoinLeaveAndDeleteOnThreeThreads)
{
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    static std::mutex* s_mutex;
    static std::vector<std::string>* s_lines;
    s_mutex = &lines_mutex;
    s_lines = &lines;
    ZKNetCL* client = NewZKNetCL();
    RegisterLogCallback(
        [](const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void*) {
            std::lock_guard<std::mutex> lock(*s_mutex);
            s_lines->push_back(text);
        },
        ZKNETCL_LOG_INFO, nullptr);
    std::string p = std::to_string(port);
    int joined = -100;
    std::thread([&] { joined = client->Join("127.0.0.1", p.c_str(), "gateway", 0, "checker", "diag", false, 5000); })
        .join();
    ASSERT_EQ(joined, 0);
    const unsigned tag = client->InstantTag();
    ASSERT_TRUE(client->WriteText(0, "queued before leaving", 0, 5000, nullptr, 0) == 0);
    int left = -100;
    std::thread([&] { left = client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false); }).join();
    EXPECT_EQ(left, 0);
    std::thread([&] { DeleteZKNetCL(client); }).join();
    RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);

    // The relay saw CONNECT, the sync request, the text, then DISCONNECT.
    EXPECT_TRUE(relay.WaitFor([&](const Received& r) { return r.member == tag && r.frame.type == 5; }, 5s));
    std::vector<int> seen;
    for (const Received& r : relay.ReceivedMessages())
        if (r.member == tag || (r.member == 0 && r.frame.type == 1))
            seen.push_back(r.frame.type == 12 ? 100 + r.frame.event() : r.frame.type);
    EXPECT_EQ(seen, (std::vector<int>{1, 105, 10, 5}));
    std::lock_guard<std::mutex> lock(lines_mutex);
    bool completed = false;
    for (const std::string& l : lines)
        completed = completed || l.find("Completed, Join.") != std::string::npos;
    EXPECT_TRUE(completed);
}

// Resources come back: after 50 rounds of join and leave the process holds
// as many descriptors and threads as before.
TEST_F(RelayPathTest, DescriptorsAndThreadsBackAfterFiftyCycles)
{
    Member peer;
    ASSERT_EQ(peer.Join(port, "room", "peer"), 0);
    const int descriptors = curalis::testing::openDescriptorCount();
    const int threads = zknet_test::ThreadCount();
    for (int i = 0; i < 50; ++i) {
        ZKNetCL* client = NewZKNetCL();
        std::string p = std::to_string(port);
        ASSERT_EQ(client->Join("127.0.0.1", p.c_str(), "room", 0, "cycler", "viewer", false, 5000), 0) << i;
        EXPECT_EQ(client->WriteText(0, "hello", 0, 1000, nullptr, 0), 0);
        EXPECT_EQ(client->Disjoin(i % 2 == 0 ? ZKNet::DISJOIN::FLUSH : ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
        DeleteZKNetCL(client);
    }
    // The relay's sessions end a moment later, on their own threads.
    EXPECT_TRUE(zknet_test::WaitUntil([&] { return curalis::testing::openDescriptorCount() == descriptors; }))
        << curalis::testing::openDescriptorCount() << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(zknet_test::WaitUntil([&] { return zknet_test::ThreadCount() == threads; }))
        << zknet_test::ThreadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(peer->IsAlive());
}

// A peer that starts messages under ever new sender tags (a relay, or the
// peer of a direct path, stamps what it likes) cannot grow the reassembly:
// at most 256 messages are put together at once and the one idle longest
// gives way; a message that completes frees its state, and a member who
// leaves takes its unfinished messages along.
TEST_F(RelayPathTest, APeerCannotGrowTheReassembly)
{
    Member a, b;
    ASSERT_NO_FATAL_FAILURE(JoinAliceAndBob(a, b, port));
    std::shared_ptr<Connection> path = a->Path(0);
    ASSERT_TRUE(path);
    // Data received before this text has been handled once it is delivered.
    int texts = 0;
    auto settled = [&] {
        const std::string line = "settled " + std::to_string(++texts);
        EXPECT_EQ(b->WriteText(0, line.c_str(), 0, 5000, nullptr, 0), 0);
        EXPECT_TRUE(a.WaitDeliveries([&](const std::vector<Delivery>& d) {
            return !d.empty() && d.back().data == line + std::string(1, '\0');
        }));
    };

    constexpr uint32_t kForged = 100000;
    const std::string head = Pattern(100, 'h'), tail = Pattern(900, 't');
    std::string burst;
    for (uint32_t i = 0; i < 2000; ++i)
        burst += Piece(kForged + i, 1, kFragmentFirst, 1000, head);
    burst += Piece(b->InstantTag(), 2, kFragmentFirst, 1000, head);  // bob's unfinished message, the newest
    ASSERT_TRUE(relay.SendRaw(a->InstantTag(), burst));
    settled();
    EXPECT_EQ(path->PendingMessages(), DataMessageHandler::kMaxPendingMessages);

    // A recent message completes (and frees its state); the oldest gave way,
    // so its last piece is dropped as one without a head.
    ASSERT_TRUE(relay.SendRaw(a->InstantTag(), Piece(kForged + 1999, 1, kFragmentLast, 1000, tail) +
                                                   Piece(kForged, 1, kFragmentLast, 1000, tail)));
    settled();
    EXPECT_EQ(path->PendingMessages(), DataMessageHandler::kMaxPendingMessages - 1);
    int whole = 0;
    for (const Delivery& d : a.Deliveries())
        if (d.type == ZKNet::MESSAGE::BINARY) {
            ++whole;
            EXPECT_EQ(d.tag, kForged + 1999);
            EXPECT_TRUE(d.data == head + tail);
        }
    EXPECT_EQ(whole, 1);

    // Bob leaves: his unfinished message goes with him.
    const std::string out_bob = "out bob " + std::to_string(b->InstantTag()) + " 1";
    ASSERT_EQ(b->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    ASSERT_TRUE(a.WaitEvent(out_bob));
    EXPECT_EQ(path->PendingMessages(), DataMessageHandler::kMaxPendingMessages - 2);
    EXPECT_TRUE(a->IsAlive());
}

// SetSocketbufferSize: the sizes, cut to 16 bits, are set on the relay
// socket and sent in CONNECT; 0 leaves both at their defaults.
TEST_F(RelayPathTest, SocketBufferSizesReachTheSocketAndConnect)
{
    // What the kernel makes of a request for this receive buffer size.
    auto granted = [](int option, int size) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
        int value = 0;
        socklen_t length = sizeof value;
        getsockopt(fd, SOL_SOCKET, option, &value, &length);
        close(fd);
        return value;
    };
    // The client's socket: the one whose peer is the relay's port.
    auto client_socket = [&]() {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::atoi(entry.path().filename().c_str());
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
                ntohs(peer.sin_port) == port)
                return fd;
        }
        return -1;
    };
    struct Row {
        int recv, send;
        uint16_t connect_recv, connect_send;
    };
    for (const Row& row : {Row{70000, 1000, 4464, 1000}, Row{1000, 70000, 1000, 4464}, Row{0, 0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(row.recv) + "/" + std::to_string(row.send));
        Member a;
        a->SetSocketbufferSize(row.recv, row.send);
        ASSERT_EQ(a.Join(port, "room", "alice"), 0);
        curalis::testing::relay::ConnectBody connect;
        bool found = false;
        for (const Received& r : relay.ReceivedMessages())
            if (r.frame.type == 1) {
                connect = curalis::testing::relay::ParseConnect(r.frame.body);
                found = true;  // the last CONNECT: this client's
            }
        ASSERT_TRUE(found);
        EXPECT_EQ(connect.recv_buffer, row.connect_recv);
        EXPECT_EQ(connect.send_buffer, row.connect_send);
        if (row.recv != 0) {
            const int fd = client_socket();
            ASSERT_GE(fd, 0);
            int value = 0;
            socklen_t length = sizeof value;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length), 0);
            EXPECT_EQ(value, granted(SO_RCVBUF, row.connect_recv));
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length), 0);
            EXPECT_EQ(value, granted(SO_SNDBUF, row.connect_send));
        }
        a.Delete();
    }
}

// The quality bookkeeping of received video: frames stamped 1000 ms apart
// that arrive faster than that, at level 4, make the client ask for level 3
// once 4000 ms of arrivals are summed; the relay hands the quality event to
// the other member, whose quality callback reports it.
TEST_F(RelayPathTest, ReceivedVideoLeadsToAQualityEvent)
{
    Member a, b;
    ASSERT_NO_FATAL_FAILURE(JoinAliceAndBob(a, b, port));
    auto frame = [&] {
        ZKPSnet::VideoPacker packer(2);
        packer.set_tag_number(b->InstantTag());
        packer.set_fragment_type(static_cast<char>(kFragmentWhole));
        packer.set_timestamp(1000);
        packer.set_qos_level(ZKNet::QOS::LEVEL_4);
        packer.set_data_size(16);
        packer.add_remaining_length(16);
        ByteBuf buf(256, 4096);
        packer.Packing(buf);
        buf.WriteBytes(const_cast<char*>("sixteen bytes..."), 16);
        return std::string(buf.Array(), static_cast<size_t>(buf.Length()));
    };
    const std::string qos_line = "qos " + std::to_string(a->InstantTag()) + " 3";
    for (int i = 0; i < 40 && b.Count(qos_line) == 0; ++i) {
        ASSERT_TRUE(relay.SendRaw(a->InstantTag(), frame()));
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(b.WaitEvent(qos_line, 5s));
    EXPECT_EQ(b.Count(qos_line), 1);
    // The event went to the relay from alice, with her tag and the level.
    bool sent = false;
    for (const Received& r : relay.ReceivedMessages())
        sent = sent || (r.member == a->InstantTag() && r.frame.type == 12 && r.frame.event() == 9);
    EXPECT_TRUE(sent);
    EXPECT_EQ(a.Count("qos " + std::to_string(a->InstantTag()) + " 3"), 0) << "not sent back to its sender";
}

// The level a client writes into its audio and video headers is one of the
// six: the header has four bits for it, so SetQosLevel(17) went out as 1 and
// 0 or 7 as no level at all. Anything outside 1..6 is refused and the level
// stays as it was.
TEST_F(RelayPathTest, QualityLevelsOutsideOneToSixAreRefused)
{
    Member a;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    // The level in the header of the last frame of this type from alice.
    auto sentLevel = [&](uint8_t type) {
        const std::vector<Received> frames = DataFrom(a->InstantTag(), type);
        if (frames.empty() || frames.back().frame.version < 2)
            return -1;
        const std::string& body = frames.back().frame.body;
        curalis::testing::relay::Reader fields(body, curalis::testing::relay::ParseDataHeader(body).fields_at);
        fields.U32();  // timestamp
        return fields.U8() >> 4;
    };
    struct Case {
        int set;
        int level;  // what QosLevel answers and the headers carry afterwards
    } cases[] = {{2, 2}, {17, 2}, {0, 2}, {7, 2}, {-1, 2}, {6, 6}, {16, 6}, {1, 1}};
    char data[] = "frame";
    size_t written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("SetQosLevel(" + std::to_string(c.set) + ")");
        a->SetQosLevel(static_cast<ZKNet::QOS::LEVEL>(c.set));
        EXPECT_EQ(a->QosLevel(), c.level);
        ASSERT_EQ(a->WriteVideo(0, data, sizeof data, 0, 1000, nullptr, 0), 0);
        ASSERT_EQ(a->WriteAudio(0, data, sizeof data, 0, 1000, nullptr, 0), 0);
        ++written;
        ASSERT_TRUE(zknet_test::WaitUntil([&] {
            return DataFrom(a->InstantTag(), curalis::testing::relay::kVideo).size() == written &&
                   DataFrom(a->InstantTag(), curalis::testing::relay::kAudio).size() == written;
        }));
        EXPECT_EQ(sentLevel(curalis::testing::relay::kVideo), c.level);
        EXPECT_EQ(sentLevel(curalis::testing::relay::kAudio), c.level);
    }
}

// A callback that calls back into its client: a call that would wait for a
// lock the callback's thread holds (the join holds its mutex while it
// reports the connected relay path and its failures; a disjoin while it
// reports the stopped paths) is refused at once with -3, and the client
// goes on; from a member event on the read thread the client may leave.
TEST_F(RelayPathTest, WhatACallbackMayCallBackIn)
{
    struct Row {
        std::string event;  // the callback, as the member records it
        std::string call;
        int expected;
    };
    const std::vector<Row> rows = {
        {"state 2", "Join", ZKNETCL_ERROR_BUSY},      {"state 2", "Disjoin", ZKNETCL_ERROR_BUSY},
        {"exception 0", "Join", ZKNETCL_ERROR_BUSY},  {"exception 0", "Disjoin", ZKNETCL_ERROR_BUSY},
        {"state 3", "Join", ZKNETCL_ERROR_BUSY},      {"state 3", "Disjoin", 0},
        {"in", "Join", ZKNETCL_ERROR_ALREADY_CONNECTED}, {"in", "Disjoin", 0},
    };
    const std::string open_port = std::to_string(port);
    const std::string closed_port = std::to_string(curalis::testing::freeTcpPort());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event + " calls " + row.call);
        // Declared before the member: its callbacks may run until it is gone.
        std::promise<int> called;
        std::atomic<bool> once{false};
        Member m;
        m.OnEvent([&](const std::string& line) {
            if (line.rfind(row.event, 0) != 0 || once.exchange(true))
                return;
            called.set_value(row.call == "Join" ? m->Join("127.0.0.1", open_port.c_str(), "room", 0, "again",
                                                         "viewer", false, 5000)
                                                : m->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false));
        });
        const bool failing = row.event == "exception 0";
        const int joined = m->Join("127.0.0.1", (failing ? closed_port : open_port).c_str(), "room", 0, "m", "viewer",
                                   false, 5000);
        EXPECT_EQ(joined, failing ? ZKNETCL_ERROR : 0);
        Member other;
        if (row.event == "state 3")
            EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
        if (row.event == "in")
            ASSERT_EQ(other.Join(port, "room", "other"), 0);
        std::future<int> result = called.get_future();
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the call from the callback did not return";
        EXPECT_EQ(result.get(), row.expected);
        if (row.call == "Disjoin" && row.expected == 0)
            EXPECT_TRUE(zknet_test::WaitUntil([&] { return m->IsDisjoinOrIng(); }));
    }
}

// A log function runs on whatever thread logs, which may hold a lock of the
// client. It may register again (itself here) and read what no lock that a
// line is logged under guards: versions, error texts, the last error, the
// member count, the tag, the STUN list. This one does all of that for every
// line of a whole session (the STUN list's error line was logged under the
// list's lock, and reading the list there waited for ever).
struct LogBack {
    static void Line(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char*, void* user)
    {
        auto* self = static_cast<LogBack*>(user);
        ++self->lines;
        RegisterLogCallback(Line, ZKNETCL_LOG_VERBOSE, user);
        char text[64];
        if (zknetcl_strerror(-7, text, sizeof text) <= 0 || ZKNetCL::Version() == nullptr)
            ++self->wrong;
        if (ZKNetCL* c = self->client.load()) {
            c->GetLastError();
            c->MemberCount();
            c->InstantTag();
            c->ProtocolVersion();
            c->GetStunServers();
            if (c->GetVersion(text, sizeof text) != 8 || c->StrError(-7, text, sizeof text) <= 0)
                ++self->wrong;
        }
    }
    std::atomic<ZKNetCL*> client{nullptr};
    std::atomic<int> lines{0};
    std::atomic<int> wrong{0};
};

TEST_F(RelayPathTest, ALogFunctionMayCallBackIn)
{
    LogBack back;
    Member a, b;
    back.client = a.client();
    RegisterLogCallback(LogBack::Line, ZKNETCL_LOG_VERBOSE, &back);
    std::future<void> session = std::async(std::launch::async, [&] {
        const char* servers[] = {"stun.invalid:3478", "stun.invalid:x"};
        EXPECT_THROW(a->SetStunServers(servers, nullptr, 2), std::invalid_argument);
        EXPECT_EQ(a->GetStunServers().size(), 1u);
        JoinAliceAndBob(a, b, port);
        EXPECT_EQ(a->WriteText(0, "hello", 0, 1000, nullptr, 0), 0);
        EXPECT_TRUE(b.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }));
        EXPECT_EQ(a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    });
    const bool ended = session.wait_for(60s) == std::future_status::ready;
    RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);
    ASSERT_TRUE(ended) << "a log function's call waited for a lock its line was logged under";
    back.client = nullptr;
    EXPECT_GT(back.lines.load(), 20);
    EXPECT_EQ(back.wrong.load(), 0);
}

// ---- leaving over a slow link ------------------------------------------------------------

// A flushing Disjoin over a link that carries 32 KB/s: every queued message
// reaches the relay, then DISCONNECT, although the flush takes far longer
// than the 3000 ms the Disjoin waits while nothing moves. Bob hears Alice
// leave by request (1), not by the connection's end (4).
TEST_F(RelayPathTest, FlushOverASlowLinkDeliversEverythingThenDisconnect)
{
    constexpr int kMessages = 24;
    Faults slow;
    slow.read_bytes_per_second = 32 * 1024;
    relay.SetFaults(slow);
    Member a, b;
    // Socket buffers of the size a slow link fills (on loopback they grow to
    // megabytes and would take the whole flush off the client's hands).
    a->SetSocketbufferSize(16384, 16384);
    ASSERT_NO_FATAL_FAILURE(JoinAliceAndBob(a, b, port));
    const unsigned tag_a = a->InstantTag();
    // One bucket each; the writes return once the ring has room for the last.
    std::vector<std::string> sent;
    for (int i = 0; i < kMessages; ++i) {
        sent.push_back(Pattern(kCap - 1, static_cast<char>('A' + i)));
        ASSERT_EQ(a->WriteBinary(1, sent.back().data(), kCap - 1, 0, 0, nullptr, 0), 0) << i;
    }
    std::future<int> left = std::async(std::launch::async, [&] { return a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false); });
    ASSERT_EQ(left.wait_for(120s), std::future_status::ready) << "the flush never ended";
    EXPECT_EQ(left.get(), 0);

    EXPECT_TRUE(b.WaitEvent("out alice " + std::to_string(tag_a) + " 1", 30s)) << "no DISCONNECT";
    EXPECT_EQ(b.Count("out alice " + std::to_string(tag_a) + " 4"), 0) << "Alice was seen to leave by her connection's end";
    std::vector<Delivery> got = b.Deliveries();
    ASSERT_EQ(got.size(), sent.size()) << "messages lost";
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i].data == sent[i]) << "message " << i;
    std::vector<Received> frames = relay.ReceivedMessages();
    const auto disconnect = std::find_if(frames.begin(), frames.end(), [&](const Received& r) {
        return r.member == tag_a && r.frame.type == curalis::testing::relay::kDisconnect;
    });
    ASSERT_NE(disconnect, frames.end());
    EXPECT_TRUE(std::none_of(disconnect + 1, frames.end(), [&](const Received& r) { return r.member == tag_a; }))
        << "DISCONNECT was not the last thing Alice sent";
}

// A relay that takes DISCONNECT and then never ends the connection (nor
// reads or answers) does not hold the Disjoin: once everything sent was
// taken the client ends the connection itself.
TEST_F(RelayPathTest, ARelayThatNeverEndsTheConnectionDoesNotHoldTheDisjoin)
{
    Faults hold;
    hold.hold_after_disconnect = true;
    relay.SetFaults(hold);
    Member a, b;
    ASSERT_NO_FATAL_FAILURE(JoinAliceAndBob(a, b, port));
    const std::string data = Pattern(kCap - 1, 'h');
    ASSERT_EQ(a->WriteBinary(1, const_cast<char*>(data.data()), kCap - 1, 0, 0, nullptr, 0), 0);
    std::future<int> left = std::async(std::launch::async, [&] { return a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false); });
    ASSERT_EQ(left.wait_for(60s), std::future_status::ready) << "waiting for the relay's end without end";
    EXPECT_EQ(left.get(), 0);
    EXPECT_TRUE(b.WaitEvent("out alice " + std::to_string(a->InstantTag()) + " 1"));
    ASSERT_EQ(b.Deliveries().size(), 1u);
    EXPECT_TRUE(b.Deliveries()[0].data == data);
    EXPECT_EQ(a.Count("state 3"), 1);
}

// ---- a relay that stops reading -----------------------------------------------------------

// The relay program, stopped with SIGSTOP: it neither reads nor answers, and
// once the socket buffers are full a write to it blocks.
class StoppedRelayTest : public ::testing::Test {
protected:
    static void KeepLine(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void*)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.emplace_back(text);
    }
    static bool Logged(const std::string& piece)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (const std::string& line : s_lines)
            if (line.find(piece) != std::string::npos)
                return true;
        return false;
    }
    void SetUp() override
    {
        ASSERT_TRUE(curalis::testing::startOnFreePort(relay, port, [](int p) {
            return ChildProcess({ZKNET_TEST_RELAY, "--port", std::to_string(p)});
        }));
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_lines.clear();
        }
        RegisterLogCallback(KeepLine, ZKNETCL_LOG_INFO, nullptr);
    }
    void TearDown() override
    {
        Resume();
        RegisterLogCallback(nullptr, ZKNETCL_LOG_NONE, nullptr);
        // The library's lines tell what a stop waited for.
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(s_mutex);
            for (const std::string& line : s_lines)
                std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    void Pause() { relay.signal(SIGSTOP); }
    void Resume() { relay.signal(SIGCONT); }

    // True once the path's write thread is stuck: a writer sleeps on its
    // full ring and the socket to the relay takes no more bytes (the only
    // client socket here that does not).
    bool Stuck(const std::shared_ptr<Connection>& path)
    {
        return zknet_test::WaitUntil(
            [&] {
                if (path->SleepingWriters() != 1)
                    return false;
                for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                    const int fd = std::atoi(entry.path().filename().c_str());
                    sockaddr_in peer{};
                    socklen_t length = sizeof peer;
                    pollfd out{fd, POLLOUT, 0};
                    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port && poll(&out, 1, 0) == 0)
                        return true;
                }
                return false;
            },
            30s);
    }
    // One message far larger than every buffer on the way, written with the
    // time-out 0 (no limit per bucket) from a thread of its own; true once
    // the path is stuck with it.
    bool WriteHuge(Member& m, std::thread& writer, std::atomic<int>& result)
    {
        std::shared_ptr<Connection> path = m->Path(0);
        if (!path)
            return false;
        writer = std::thread([&m, &result] {
            std::vector<char> data(8 << 20, 'h');
            result = m->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 0, nullptr, 0);
        });
        return Stuck(path);
    }

    // Joins the test's own threads however the test ends, a failed check
    // included: the relay reads again and the client leaves first, which
    // ends a write still waiting (left joinable, a thread ended the process).
    class Joined {
    public:
        Joined(StoppedRelayTest& test, Member& m, std::initializer_list<std::thread*> threads)
            : test_(test), m_(m), threads_(threads)
        {
        }
        ~Joined()
        {
            if (std::none_of(threads_.begin(), threads_.end(), [](std::thread* t) { return t->joinable(); }))
                return;
            test_.Resume();
            if (m_.client() != nullptr)
                m_->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
            for (std::thread* t : threads_)
                if (t->joinable())
                    t->join();
        }
        Joined(const Joined&) = delete;
        Joined& operator=(const Joined&) = delete;

    private:
        StoppedRelayTest& test_;
        Member& m_;
        std::vector<std::thread*> threads_;
    };

    ChildProcess relay;
    int port = 0;
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_lines;
};

// Neither a flushing Disjoin nor the destructor (which flushes too) waits for
// a relay that stopped reading: once it took nothing for the stop's limit
// (3000 ms for 0) the transport is shut down under the blocked write and the
// thread joined.
TEST_F(StoppedRelayTest, FlushAndDeleteEndWhileTheRelayStopsReading)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "Disjoin(FLUSH, 0)");
        Member a;
        ASSERT_EQ(a.Join(port, "room", "alice"), 0);
        Pause();
        std::thread writer;
        Joined joined(*this, a, {&writer});
        std::atomic<int> written{1};
        ASSERT_TRUE(WriteHuge(a, writer, written));
        std::future<int> left = std::async(std::launch::async, [&] {
            if (!destroy)
                return a->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false);
            a.Delete();
            return 0;
        });
        const bool returned = left.wait_for(60s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "still waiting for the stopped relay";
        EXPECT_TRUE(relay.running());
        Resume();  // lets a test that failed end
        EXPECT_EQ(left.get(), 0);
        writer.join();
        EXPECT_EQ(written, ZKNETCL_ERROR) << "the write was cut";
        if (!destroy)
            EXPECT_TRUE(a->IsDisjoinOrIng());
        EXPECT_EQ(a.Count("state 3"), 1);
    }
}

// A second Stop of a path that is still being stopped (flushing into a relay
// that stopped reading) returns only once the first has ended the path.
TEST_F(StoppedRelayTest, ASecondStopWaitsForTheFirst)
{
    Member a;
    ASSERT_EQ(a.Join(port, "room", "alice"), 0);
    std::shared_ptr<Connection> path = a->Path(0);
    ASSERT_TRUE(path);
    Pause();
    std::thread writer, first;
    Joined joined(*this, a, {&writer, &first});
    std::atomic<int> written{1};
    ASSERT_TRUE(WriteHuge(a, writer, written));
    first = std::thread([&] { path->Stop(ZKNet::DISJOIN::FLUSH, 2000, false); });
    ASSERT_TRUE(zknet_test::WaitUntil([&] { return !path->IsAlive(); }));
    EXPECT_EQ(path->Stop(ZKNet::DISJOIN::FLUSH, 2000, false), 0);
    EXPECT_EQ(a.Count("state 3"), 1) << "the second stop returned while the first was still flushing";
    Resume();
    first.join();
    writer.join();
    EXPECT_EQ(a.Count("state 3"), 1);
}

// What a stop does with the packets queued in the ring when it begins. A
// flush, and a flush with a time-out that does not run out, send them all
// (the relay reads again once the stop has begun); an immediate stop drops
// them: the huge message never arrives whole.
TEST_F(StoppedRelayTest, QueuedPacketsByStopType)
{
    struct Row {
        ZKNet::DISJOIN::TYPE type;
        int timeout_ms;
    };
    for (const Row& row : {Row{ZKNet::DISJOIN::FLUSH, 20000}, Row{ZKNet::DISJOIN::FLUSH_TIMEOUT, 20000},
                           Row{ZKNet::DISJOIN::IMMEDIATE, 0}}) {
        SCOPED_TRACE("stop type " + std::to_string(row.type));
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_lines.clear();
        }
        Member a, b;
        ASSERT_NO_FATAL_FAILURE(JoinAliceAndBob(a, b, port));
        std::shared_ptr<Connection> path = a->Path(0);
        ASSERT_TRUE(path);
        Pause();
        std::thread writer;
        // Before the guard: the guard lets the relay read again first, so
        // that a leaving still waiting for it then ends.
        std::future<int> left;
        Joined joined(*this, a, {&writer});
        std::atomic<int> accepted{0};
        std::atomic<int> huge{1};
        if (row.type == ZKNet::DISJOIN::IMMEDIATE) {
            ASSERT_TRUE(WriteHuge(a, writer, huge));
        } else {
            // Whole messages of one bucket each until the client leaves.
            writer = std::thread([&] {
                std::vector<char> data(16368, 'm');
                while (a->WriteBinary(1, data.data(), static_cast<int>(data.size()), 0, 0, nullptr, 0) == 0)
                    ++accepted;
            });
            ASSERT_TRUE(Stuck(path));
        }
        const int queued = accepted.load();  // all of them sent or queued by now
        left = std::async(std::launch::async, [&] { return a->Disjoin(row.type, row.timeout_ms, false); });
        ASSERT_TRUE(zknet_test::WaitUntil([] { return Logged("TryStopWriteHandler"); }));
        Resume();
        ASSERT_EQ(left.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(left.get(), 0);
        writer.join();
        ASSERT_TRUE(b.WaitEvent("out alice " + std::to_string(a->InstantTag()) + " 1", 20s))
            << "DISCONNECT after the loop ended";
        std::vector<Delivery> got = b.Deliveries();
        if (row.type == ZKNet::DISJOIN::IMMEDIATE) {
            EXPECT_EQ(huge, ZKNETCL_ERROR);
            for (const Delivery& d : got)
                EXPECT_NE(d.order, ZKNet::ORDER::LAST) << "the huge message arrived whole";
        } else {
            EXPECT_GE(static_cast<int>(got.size()), queued) << "queued messages were not sent";
            EXPECT_GT(queued, 0);
            for (const Delivery& d : got)
                EXPECT_EQ(d.order, ZKNet::ORDER::WHOLE);
        }
    }
}

}  // namespace
