// Message dispatch on hand-built messages: delivery of whole and fragmented
// data (per sender and node), refusal of malformed data, and the events with
// the acknowledgements they leave for the server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binary_packer.h"
#include "data_message_handler.h"
#include "event_handler.h"
#include "event_message_handler.h"
#include "phase_space_in_event_packer.h"
#include "phase_space_manager.h"
#include "phase_space_sync_resp_packer.h"
#include "text_packer.h"

using namespace ZKPSnet;

namespace {

struct Got {
    int order;
    unsigned tag;
    int node;
    int total;
    std::string data;
};
std::vector<Got> g_got;

void OnRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE, unsigned tag, char node, int total, char* data, int read,
            void*)
{
    g_got.push_back(Got{order, tag, static_cast<unsigned char>(node), total, std::string(data, read)});
}

// One message as it lies in the read buffer, its header parsed.
struct Message {
    ByteBuf buf{64, 1 << 20};
    FixedPacker header;
};

std::unique_ptr<Message> Binary(uint32_t tag, uint8_t node, uint8_t fragment, uint32_t data_size,
                                const std::string& payload)
{
    auto m = std::make_unique<Message>();
    BinaryPacker p(2);
    p.set_tag_number(tag);
    p.set_node_number(static_cast<char>(node));
    p.set_fragment_type(static_cast<char>(fragment));
    p.set_data_size(data_size);
    p.add_remaining_length(static_cast<int>(payload.size()));
    p.Packing(m->buf);
    m->buf.WriteBytes(const_cast<char*>(payload.data()), static_cast<int>(payload.size()));
    EXPECT_TRUE(m->header.Unpack(m->buf));
    return m;
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_got.clear();
        events->RegisterReadCallback(OnRead, nullptr);
    }
    int Handle(Message& m)
    {
        _ZKNetData record;
        return data.Handler(m.header, m.buf, record);
    }

    std::shared_ptr<EventHandler> events = std::make_shared<EventHandler>(1);
    DataMessageHandler data{1000, events, 1};  // reassembly buffers of 1000 bytes
};

std::string Bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

TEST_F(DispatchTest, WholeMessagesAndTheirRefusals)
{
    const std::string payload = Bytes(300, 'a');
    EXPECT_EQ(Handle(*Binary(7, 1, kFragmentWhole, 300, payload)), 0);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].order, ZKNet::ORDER::WHOLE);
    EXPECT_EQ(g_got[0].tag, 7u);
    EXPECT_EQ(g_got[0].node, 1);
    EXPECT_EQ(g_got[0].total, 300);
    EXPECT_EQ(g_got[0].data, payload);

    // A size beyond the bytes that came is never delivered past their end.
    EXPECT_LT(Handle(*Binary(7, 1, kFragmentWhole, 301, payload)), 0);
    // An empty message has nothing to hand over; the path goes on.
    EXPECT_EQ(Handle(*Binary(7, 1, kFragmentWhole, 0, "")), 0);
    // Candidate messages are never handed to the host (here no member table
    // says who may send them: it is dropped).
    EXPECT_EQ(Handle(*Binary(7, 0, kFragmentWhole, 12, std::string("p2pinfo{}\0\0\0", 12))), 0);
    EXPECT_EQ(g_got.size(), 1u);
    // An unknown fragment type ends the path.
    EXPECT_EQ(Handle(*Binary(7, 1, 9, 300, payload)), ZKNETCL_ERROR_PACKET_WRONG);

    // Text: delivered with its terminating zero.
    Message m;
    TextPacker t(2);
    t.set_tag_number(3);
    t.set_fragment_type(kFragmentWhole);
    t.set_text_message("hello");
    t.Packing(m.buf);
    ASSERT_TRUE(m.header.Unpack(m.buf));
    EXPECT_EQ(Handle(m), 0);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[1].total, 6);
    EXPECT_EQ(g_got[1].data, std::string("hello\0", 6));
}

TEST_F(DispatchTest, FragmentsPutTogetherPerSenderAndNode)
{
    // 2500 bytes through buffers of 1000: pieces 1 and 2 of 1000, then 0 with 500.
    const std::string big = Bytes(2500, 'A');
    for (size_t at = 0; at < big.size(); at += 300) {
        uint8_t type = at == 0 ? kFragmentFirst : (at + 300 >= big.size() ? kFragmentLast : kFragmentMiddle);
        ASSERT_EQ(Handle(*Binary(5, 2, type, 2500, big.substr(at, 300))), 0) << at;
    }
    ASSERT_EQ(g_got.size(), 3u);
    std::vector<int> orders, sizes;
    std::string joined;
    for (const Got& g : g_got) {
        orders.push_back(g.order);
        sizes.push_back(static_cast<int>(g.data.size()));
        EXPECT_EQ(g.total, 2500);
        joined += g.data;
    }
    EXPECT_EQ(orders, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(sizes, (std::vector<int>{1000, 1000, 500}));
    EXPECT_EQ(joined, big);
    EXPECT_EQ(data.PendingMessages(), 0u) << "a message that completed keeps no state";

    // Two senders interleave on the same node; an exact multiple of the
    // piece ends with an empty last piece.
    g_got.clear();
    const std::string from_a = Bytes(600, 'a'), from_b = Bytes(600, 'n');
    ASSERT_EQ(Handle(*Binary(1, 4, kFragmentFirst, 600, from_a.substr(0, 300))), 0);
    ASSERT_EQ(Handle(*Binary(2, 4, kFragmentFirst, 600, from_b.substr(0, 300))), 0);
    ASSERT_EQ(Handle(*Binary(1, 4, kFragmentMiddle, 600, from_a.substr(300))), 0);
    ASSERT_EQ(Handle(*Binary(2, 4, kFragmentLast, 600, from_b.substr(300))), 0);
    ASSERT_EQ(Handle(*Binary(1, 4, kFragmentLast, 600, "")), 0);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].tag, 2u);
    EXPECT_EQ(g_got[0].data, from_b);
    EXPECT_EQ(g_got[1].tag, 1u);
    EXPECT_EQ(g_got[1].data, from_a);
    EXPECT_EQ(g_got[1].order, ZKNet::ORDER::WHOLE);
    EXPECT_EQ(data.PendingMessages(), 0u);

    // A middle or last piece without a first one is dropped quietly.
    g_got.clear();
    EXPECT_EQ(Handle(*Binary(9, 1, kFragmentMiddle, 600, from_a)), 0);
    EXPECT_EQ(Handle(*Binary(9, 1, kFragmentLast, 600, from_a)), 0);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(data.PendingMessages(), 0u);

    // More bytes than the message announced, or a last piece that leaves
    // bytes missing, end the path.
    ASSERT_EQ(Handle(*Binary(9, 1, kFragmentFirst, 400, Bytes(300, 'x'))), 0);
    EXPECT_EQ(Handle(*Binary(9, 1, kFragmentMiddle, 400, Bytes(300, 'x'))), ZKNETCL_ERROR_CMD_PACKET_WRONG);
    ASSERT_EQ(Handle(*Binary(9, 1, kFragmentFirst, 400, Bytes(300, 'x'))), 0);
    EXPECT_EQ(Handle(*Binary(9, 1, kFragmentLast, 400, Bytes(50, 'x'))), ZKNETCL_ERROR_CMD_PACKET_WRONG);
    // A size the read callback's int cannot carry is refused at the first piece.
    g_got.clear();
    EXPECT_EQ(Handle(*Binary(9, 1, kFragmentFirst, 0x80000000u, Bytes(300, 'x'))), ZKNETCL_ERROR_CMD_PACKET_WRONG);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(data.PendingMessages(), 0u) << "a message that failed keeps no state";
}

class EventDispatchTest : public ::testing::Test {
protected:
    static void OnSync(const _Member*, int count, void*) { s_sync_count = count; }
    void SetUp() override
    {
        s_sync_count = -1;
        events.RegisterPhaseSpaceSyncCallback(OnSync);
        members.SetPhaseSpaceId("room");
    }
    int Sync(const std::string& list)
    {
        PhaseSpaceSyncRespPacker p(2);
        p.set_member_list(list);
        buf.Clear();
        p.Packing(buf);
        EXPECT_TRUE(header.Unpack(buf));
        return handler.Handler(header, buf);
    }

    static int s_sync_count;
    PhaseSpaceManager members{1};
    EventHandler events{1};
    EventMessageHandler handler{members, events, 1};
    ByteBuf buf{64, 1 << 20};
    FixedPacker header;
};
int EventDispatchTest::s_sync_count = -1;

TEST_F(EventDispatchTest, MemberListsAreTakenWholeOrNotAtAll)
{
    const std::string member =
        R"({"protocol_version":2,"protocol_name":"zknet","identifier_id":"bob","instant_tag":7,)"
        R"("phase_space_id":"room","behavior_type":"viewer"})";
    struct Case {
        std::string list;
        int result;
        int members_after;
        int callback_count;  // -1: no callback
    };
    const std::vector<Case> cases = {
        {"", ZKNETCL_SUCCESS, 0, -1},
        {"not json", ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG, 0, -1},
        {R"([{"identifier_id":"x"}])", ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG, 0, -1},
        {"[" + member + R"(,{"protocol_version":2,"protocol_name":"zknet","identifier_id":"c","instant_tag":"8",)"
                        R"("phase_space_id":"room","behavior_type":"viewer"}])",
         ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG, 0, -1},  // a tag as text: refused whole
        {"[" + member + "]", ZKNETCL_SUCCESS_PHASE_SPACE_SYNC, 1, 1},
    };
    for (const Case& c : cases) {
        s_sync_count = -1;
        EXPECT_EQ(Sync(c.list), c.result) << c.list;
        EXPECT_EQ(members.Count(), c.members_after) << c.list;
        EXPECT_EQ(s_sync_count, c.callback_count) << c.list;
    }
    EXPECT_FALSE(buf.IsReadable()) << "no acknowledgement for a member list";
}

TEST_F(EventDispatchTest, EventsLeaveTheirAcknowledgementAndRefuseServerOnlyTypes)
{
    PhaseSpaceInEventPacker in(2);
    in.set_identifier_id("carol");
    in.set_tag_number(9);
    in.Packing(buf);
    ASSERT_TRUE(header.Unpack(buf));
    EXPECT_EQ(handler.Handler(header, buf), ZKNETCL_SUCCESS_PHASE_SPACE_IN);
    EXPECT_TRUE(members.IsMember(9));
    // Left unread for the read thread to send: the In acknowledgement.
    EXPECT_EQ(std::string(buf.ReadableArray(), buf.ReadableBytes()), std::string("\xC2\0\0\0\0\0\x01\x02", 8));

    struct Case {
        std::string bytes;
        int result;
    };
    const std::vector<Case> cases = {
        {std::string("\xC2\0\0\0\0\0\x01\x02", 8), ZKNETCL_ERROR},                    // In acknowledgement
        {std::string("\xC2\0\0\0\0\0\x01\x05", 8), ZKNETCL_ERROR},                    // sync request
        {std::string("\xC2\0\0\0\0\0\x01\x63", 8), ZKNETCL_ERROR},                    // unknown code
        {std::string("\xC2\0\0\0\0\x02\x01\x03", 8), ZKNETCL_ERROR_CMD_PACKET_WRONG},  // an event in pieces
        {std::string("\x52\0\0\0\0\0\0", 7), ZKNETCL_ERROR_CMD_PACKET_WRONG},         // DISCONNECT
        {std::string("\x22\x05\0\0\0\0\x01\x00", 8), ZKNETCL_ERROR_JOIN_FAIL},        // a refusing CONNACK
    };
    for (const Case& c : cases) {
        buf.Clear();
        buf.WriteBytes(const_cast<char*>(c.bytes.data()), static_cast<int>(c.bytes.size()));
        ASSERT_TRUE(header.Unpack(buf));
        EXPECT_EQ(handler.Handler(header, buf), c.result);
    }

    // Destory: the packet stays unread, so it goes back unchanged.
    const std::string destory("\xC2\0\0\0\0\0\x01\x07", 8);
    buf.Clear();
    buf.WriteBytes(const_cast<char*>(destory.data()), 8);
    ASSERT_TRUE(header.Unpack(buf));
    EXPECT_EQ(handler.Handler(header, buf), ZKNETCL_SUCCESS);
    EXPECT_EQ(std::string(buf.ReadableArray(), buf.ReadableBytes()), destory);
}

// A host that re-registers its read callback while a path delivers: every
// call gets the callback together with the user value registered with it.
struct PairProbe {
    std::atomic<int> calls{0};
    std::atomic<int> mismatched{0};
};
PairProbe g_pair_a, g_pair_b;
void ReadIntoA(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void* user)
{
    g_pair_a.calls++;
    if (user != &g_pair_a)
        g_pair_a.mismatched++;
}
void ReadIntoB(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void* user)
{
    g_pair_b.calls++;
    if (user != &g_pair_b)
        g_pair_b.mismatched++;
}

TEST(EventHandlerTest, ACallbackIsNeverCalledWithAnotherOnesUserValue)
{
    EventHandler events(1);
    events.RegisterReadCallback(ReadIntoA, &g_pair_a);
    std::atomic<bool> done{false};
    std::thread deliverer([&] {
        char byte = 'x';
        while (!done.load())
            events.CallbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::BINARY, 1, 1, 1, &byte, 1);
    });
    for (int i = 0; i < 200000 || g_pair_a.calls.load() == 0 || g_pair_b.calls.load() == 0; ++i) {
        if (i % 2 == 0)
            events.RegisterReadCallback(ReadIntoB, &g_pair_b);
        else
            events.RegisterReadCallback(ReadIntoA, &g_pair_a);
    }
    done = true;
    deliverer.join();
    EXPECT_EQ(g_pair_a.mismatched.load(), 0) << "of " << g_pair_a.calls.load();
    EXPECT_EQ(g_pair_b.mismatched.load(), 0) << "of " << g_pair_b.calls.load();
}

}  // namespace
