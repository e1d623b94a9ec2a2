// Every store that what a peer sends can grow (docs/zknet.md, "What a peer
// can make the client hold"), one row each: flooded far past its cap, the
// store holds at most the cap; an honest peer just inside it gets everything
// through. Messages are built with the relay double's own codec and handed
// to the handler that takes them off a path, the way the read thread does.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <ostream>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (GCC ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "RelayEvents.h"
#include "RelayServer.h"
#include "data_message_handler.h"
#include "event_handler.h"
#include "event_message_handler.h"
#include "connect_packer.h"
#include "fixed_packer.h"
#include "phase_space_manager.h"
#include "relay_network.h"
#include "relay_wire.h"
#include "safe_queue.h"
#include "zk_voice_net.h"
#include "zknet_cl.h"

namespace {

namespace wire = curalis::testing::relay;

// Bytes the allocator hands out now (the sanitizers' allocator under them).
size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// What a flood left: what the store holds (in its own unit), what went
// through to the host, and what broke a promise of the row ("" when none).
struct Outcome {
    size_t held = 0;
    size_t passed = 0;
    std::string broken;
};

struct Row {
    const char* name;
    size_t cap;  // the most the store holds, in the unit of Outcome::held
    size_t honest, honest_passed;
    size_t flood, flood_passed;
    std::function<Outcome(size_t)> run;  // a peer sending n of its kind
};

// One message as the read thread hands it on: parsed header, whole body.
struct Message {
    explicit Message(const std::string& raw)
    {
        buf.WriteBytes(const_cast<char*>(raw.data()), static_cast<int>(raw.size()));
        ok = header.Unpack(buf);
    }
    ByteBuf buf{64, 1 << 21};
    FixedPacker header;
    bool ok = false;
};

using zknet_test::InEvent;

std::string Identifier(uint32_t tag) { return zknet_test::MemberName(tag); }

std::string SyncResponse(uint32_t first, uint32_t count) { return zknet_test::MemberList(zknet_test::Tags(first, count)); }

// A binary message piece: node, no target list, data size, payload.
std::string BinaryPiece(uint32_t tag, uint8_t node, uint8_t fragment, uint32_t data_size, const std::string& payload)
{
    std::string body;
    wire::PutU8(body, node);
    wire::PutString(body, "");
    wire::PutU32(body, data_size);
    body += payload;
    return wire::EncodeFrame(wire::kBinary, 2, tag, fragment, body);
}

// The members the host was told of, and the path's table.
struct Members {
    static void OnIn(const _Member& m, void* user)
    {
        auto* self = static_cast<Members*>(user);
        self->in.push_back(m.identifier_id);
    }
    static void OnSync(const _Member* list, int count, void* user)
    {
        auto* self = static_cast<Members*>(user);
        self->synced.clear();
        for (int i = 0; i < count; ++i)
            self->synced.push_back(list[i].instant_tag);
    }
    Members()
    {
        events.RegisterPhaseSpaceInCallback(OnIn);
        events.RegisterPhaseSpaceSyncCallback(OnSync);
        events.RegisterCustomValue(this);
        table.SetPhaseSpaceId("room");
    }
    // Hands one event over; false when the path would have ended. answered:
    // the acknowledgement left for the read thread to send.
    bool Take(const std::string& raw, bool& answered)
    {
        Message m(raw);
        const int r = m.ok ? handler.Handler(m.header, m.buf) : -1;
        answered = m.buf.IsReadable();
        return r >= 0;
    }
    // The first members are still those the host was told of.
    std::string Kept(uint32_t first_tags)
    {
        for (uint32_t tag = 1; tag <= first_tags; ++tag) {
            _Member m{};
            if (!table.GetMember(tag, m) || Identifier(tag) != m.identifier_id)
                return "member " + std::to_string(tag) + " changed";
        }
        return "";
    }

    PhaseSpaceManager table{1};
    EventHandler events{1};
    EventMessageHandler handler{table, events, 1};
    std::vector<std::string> in;
    std::vector<uint32_t> synced;
};

Outcome MembersByInEvents(size_t n)
{
    Members m;
    Outcome o;
    size_t unanswered = 0;
    for (uint32_t tag = 1; tag <= n; ++tag) {
        bool answered = false;
        if (!m.Take(InEvent(tag, Identifier(tag), "viewer"), answered))
            return {0, 0, "the path ended at event " + std::to_string(tag)};
        unanswered += answered ? 0 : 1;
    }
    o.held = static_cast<size_t>(m.table.Count());
    o.passed = m.in.size();
    o.broken = m.Kept(static_cast<uint32_t>(std::min(n, PhaseSpaceManager::kMaxMembers)));
    if (unanswered != 0)
        o.broken += std::to_string(unanswered) + " events not acknowledged";
    if (m.table.Refused() != n - o.held)
        o.broken += " refused " + std::to_string(m.table.Refused());
    // A member already held is still replaced at the cap (not a new one).
    bool answered = false;
    m.Take(InEvent(1, Identifier(1), "presenter"), answered);
    _Member first{};
    if (!m.table.GetMember(1, first) || std::string(first.behavior_type) != "presenter")
        o.broken += " a known member was not replaced";
    return o;
}

// Responses of 300 new members each, as a relay that grows the room.
Outcome MembersBySyncResponses(size_t n)
{
    Members m;
    Outcome o;
    for (uint32_t first = 1; first <= n; first += 300) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(300, n + 1 - first));
        bool answered = false;
        if (!m.Take(SyncResponse(first, count), answered))
            return {0, 0, "the path ended at the response from " + std::to_string(first)};
    }
    o.held = static_cast<size_t>(m.table.Count());
    o.passed = m.synced.size();
    o.broken = m.Kept(static_cast<uint32_t>(std::min(n, PhaseSpaceManager::kMaxMembers)));
    if (!std::is_sorted(m.synced.begin(), m.synced.end()) || m.synced.size() != o.held)
        o.broken += " the last list is not the whole table in tag order";
    return o;
}

// 64 members whose identifier and behavior are n bytes each: held is what
// the table keeps per member, passed what the host is given of the identifier.
Outcome MemberTexts(size_t n)
{
    constexpr size_t kMembers = 64;
    Members m;
    const size_t before = HeapInUse();
    for (uint32_t tag = 1; tag <= kMembers; ++tag) {
        bool answered = false;
        if (!m.Take(InEvent(tag, std::string(n, 'i'), std::string(n, 'b')), answered))
            return {0, 0, "the path ended"};
    }
    const size_t after = HeapInUse();
    // The host's records of In callbacks are the test's own.
    size_t recorded = 0;
    for (const std::string& s : m.in)
        recorded += s.capacity() + 1;
    Outcome o;
    o.held = (after > before + recorded ? after - before - recorded : 0) / kMembers;
    o.passed = m.in.empty() ? 0 : m.in.back().size();
    return o;
}

// n control packets of one kind owed at once (the write thread takes none).
Outcome ControlPackets(ControlKind kind, size_t n)
{
    SafeQueue<char> queue;
    Outcome o;
    std::string last;
    for (size_t i = 0; i < n; ++i) {
        last = "packet-" + std::to_string(i);
        // Each packet queued goes out; one merged or replaced is carried by
        // the one waiting, one refused is lost.
        if (queue.push(last.data(), last.size(), kind) == SafeQueue<char>::kQueued)
            ++o.passed;
    }
    o.held = queue.size();
    if (kind == ControlKind::kQualityEvent) {
        auto waiting = queue.pop();
        if (!waiting || std::string(waiting->begin(), waiting->end()) != last)
            o.broken = "the waiting quality event is not the newest";
    }
    return o;
}

struct Deliveries {
    static void OnRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int read,
                       void* user)
    {
        auto* self = static_cast<Deliveries*>(user);
        self->whole += order == ZKNet::ORDER::WHOLE || order == ZKNet::ORDER::LAST ? 1 : 0;
        self->bytes += static_cast<size_t>(read);
        self->largest = std::max(self->largest, static_cast<size_t>(read));
    }
    size_t whole = 0, bytes = 0, largest = 0;
};

// n messages begun at once, one per sender, then all finished.
Outcome MessagesPutTogether(size_t n)
{
    auto events = std::make_shared<EventHandler>(1);
    Deliveries got;
    events->RegisterReadCallback(Deliveries::OnRead, &got);
    DataMessageHandler data(4096, events, 1);
    const std::string half(100, 'h');
    Outcome o;
    auto take = [&](const std::string& raw) {
        Message m(raw);
        _ZKNetData record;
        return m.ok && data.Handler(m.header, m.buf, record) == 0;
    };
    for (uint32_t sender = 1; sender <= n; ++sender) {
        if (!take(BinaryPiece(sender, 0, kFragmentFirst, 200, half)))
            return {0, 0, "the path ended"};
        o.held = std::max(o.held, data.PendingMessages());
    }
    for (uint32_t sender = 1; sender <= n; ++sender)
        take(BinaryPiece(sender, 0, kFragmentLast, 200, half));
    o.passed = got.whole;
    if (data.PendingMessages() != 0)
        o.broken = std::to_string(data.PendingMessages()) + " messages still held";
    return o;
}

// One message of n bytes in pieces of 4000 through a reassembly of 64 KiB:
// held is the most one delivery (the buffer) took, passed the bytes delivered.
Outcome OneMessage(size_t n)
{
    constexpr int kReassembly = 64 * 1024;
    auto events = std::make_shared<EventHandler>(1);
    Deliveries got;
    events->RegisterReadCallback(Deliveries::OnRead, &got);
    DataMessageHandler data(kReassembly, events, 1);
    for (size_t at = 0; at < n; at += 4000) {
        const size_t piece = std::min<size_t>(4000, n - at);
        const uint8_t fragment = at == 0                ? kFragmentFirst
                                 : at + piece >= n ? kFragmentLast
                                                   : kFragmentMiddle;
        Message m(BinaryPiece(9, 1, fragment, static_cast<uint32_t>(n), std::string(piece, 'p')));
        _ZKNetData record;
        if (!m.ok || data.Handler(m.header, m.buf, record) != 0)
            return {0, 0, "the path ended"};
    }
    return {got.largest, got.bytes, got.whole == 1 ? "" : "the message did not end once"};
}

// A relay that sends a message of n bytes, header included, to a read
// buffer as the read thread's: held is what the buffer grew to, passed the
// bytes read. One past the bound is given up after its header.
Outcome MessageRead(size_t n)
{
    wire::RelayServer relay;
    const int port = relay.Start();
    if (port <= 0)
        return {0, 0, "no relay"};
    RelayNetwork path(1);
    if (path.Connect("127.0.0.1", std::to_string(port).c_str(), 2000) != 0)
        return {0, 0, "no connection"};
    ZKPSnet::ConnectPacker connect(2);
    connect.set_protocol_name("zknet");
    connect.set_phase_space_id("room");
    ByteBuf out(256, 4096);
    connect.Packing(out);
    path.Write(reinterpret_cast<const unsigned char*>(out.Array()), static_cast<unsigned>(out.Length()), 2000);
    ByteBuf in(16384, Network::kMaxMessageSize);
    FixedPacker header;
    if (path.ReadData(in, header, 5000) <= 0)
        return {0, 0, "no connect acknowledgement"};
    const uint32_t tag = header.tag_number();
    // Header: type, tag, fragment, three length bytes for a body near 1 MiB.
    constexpr size_t kHeader = 1 + 4 + 1 + 3;
    const size_t body = n - kHeader;
    std::string message = wire::EncodeFrame(wire::kBinary, 2, tag, kFragmentWhole, std::string(body, 'r'));
    if (message.size() != n)
        return {0, 0, "the message is not " + std::to_string(n) + " bytes"};
    if (n > static_cast<size_t>(Network::kMaxMessageSize))
        message.resize(kHeader);  // never read further
    relay.SendRaw(tag, message);
    in.Clear();
    const int r = path.ReadData(in, header, 5000);
    return {static_cast<size_t>(in.Capacity()), r > 0 ? static_cast<size_t>(in.Length()) : 0, ""};
}

// Audio from n members at once: held is the members with a decoder.
Outcome VoiceMembers(size_t n)
{
    ZKVoiceNet codec;
    if (codec.LoadLibrary() != 0)
        return {0, 0, "no voice plug-in on the search path"};
    codec.InitLibrary(8000, 16);
    std::vector<char> coded(32, 'c');
    Outcome o;
    for (uint32_t tag = 1; tag <= n; ++tag) {
        CODEC_RESULT_DATA_ result;
        std::memset(&result, 0, sizeof(result));
        o.passed += codec.Decode(coded.data(), static_cast<int>(coded.size()), &result, tag) == 0 ? 1 : 0;
    }
    o.held = codec.DecoderCount();
    codec.FreeLibrary();
    return o;
}

// n frames of one member that nothing uses up: held is the frames stored.
Outcome FarEndFrames(size_t n)
{
    ZKVoiceNet::EchoData store;
    std::vector<char> frame(ZKVoiceNet::kFrameBytes);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(frame.data(), &i, sizeof i);
        store.SetData(frame.data());
    }
    Outcome o{store.StoredCount(), store.StoredCount(), ""};
    size_t newest = 0;
    while (char* f = store.GetData()) {
        std::memcpy(&newest, f, sizeof newest);
        store.EndData(f);
    }
    if (newest != n - 1)
        o.broken = "the newest frame is not kept";
    return o;
}

// n candidate texts of 16 KiB from the peer: held is what the client keeps, in texts.
Outcome CandidateTexts(size_t n)
{
    constexpr size_t kText = 16 * 1024;
    ZKNetCL* client = NewZKNetCL();
    const size_t before = HeapInUse();
    Outcome o;
    for (size_t i = 0; i < n; ++i) {
        auto text = std::make_unique<std::vector<char>>(kText, 'c');
        o.passed += client->SetP2pRemoteInfo(std::move(text), 0) ? 1 : 0;
    }
    const size_t after = HeapInUse();
    DeleteZKNetCL(client);
    o.held = (after > before ? after - before : 0) / kText;
    o.passed = std::min<size_t>(o.passed, 1);  // the one the upgrade reads
    return o;
}

constexpr size_t kMembers = PhaseSpaceManager::kMaxMembers;
constexpr size_t kAnswers = SafeQueue<char>::kMaxAnswers;
constexpr size_t kPending = DataMessageHandler::kMaxPendingMessages;
constexpr size_t kMessage = Network::kMaxMessageSize;

const Row kRows[] = {
    {"MembersByInEvents", kMembers, kMembers, kMembers, 5 * kMembers, kMembers, MembersByInEvents},
    {"MembersBySyncResponses", kMembers, kMembers, kMembers, 6000, kMembers, MembersBySyncResponses},
    // About 1 KiB a member, whatever the relay's texts: the host gets 255 bytes.
    {"MemberTexts", 2048, 255, 255, 60000, 255, MemberTexts},
    {"AcknowledgementsOwed", kAnswers, kAnswers, kAnswers, 5 * kAnswers, kAnswers,
     [](size_t n) { return ControlPackets(ControlKind::kAnswer, n); }},
    {"KeepAliveAnswers", 1, 1, 1, 20000, 1, [](size_t n) { return ControlPackets(ControlKind::kKeepAliveAnswer, n); }},
    {"QualityEvents", 1, 1, 1, 20000, 1, [](size_t n) { return ControlPackets(ControlKind::kQualityEvent, n); }},
    {"MessagesPutTogether", kPending, kPending, kPending, 4 * kPending, kPending, MessagesPutTogether},
    {"OneMessagesReassembly", 64 * 1024, 64 * 1024, 64 * 1024, 1 << 20, 1 << 20, OneMessage},
    {"OneMessagesRead", kMessage, kMessage, kMessage, kMessage + 1, 0, MessageRead},
    {"VoiceMembers", ZKVoiceNet::kMaxMembers, ZKVoiceNet::kMaxMembers, ZKVoiceNet::kMaxMembers,
     4 * ZKVoiceNet::kMaxMembers, 4 * ZKVoiceNet::kMaxMembers, VoiceMembers},
    {"FarEndFrames", ZKVoiceNet::kMaxStoredFrames, ZKVoiceNet::kMaxStoredFrames, ZKVoiceNet::kMaxStoredFrames, 5000,
     ZKVoiceNet::kMaxStoredFrames, FarEndFrames},
    {"CandidateTexts", 1, 1, 1, 64, 1, CandidateTexts},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PeerFlood : public ::testing::TestWithParam<Row> {};

TEST_P(PeerFlood, TheCapHoldsAndAnHonestPeerJustInsideGetsThrough)
{
    const Row& row = GetParam();
    for (const auto& [n, passed, who] :
         {std::tuple{row.honest, row.honest_passed, "honest"}, std::tuple{row.flood, row.flood_passed, "flood"}}) {
        SCOPED_TRACE(std::string(who) + " peer sending " + std::to_string(n));
        const Outcome o = row.run(n);
        EXPECT_EQ(o.broken, "");
        EXPECT_LE(o.held, row.cap) << "held beyond the cap";
        EXPECT_EQ(o.passed, passed);
        RecordProperty(std::string(who) + "_held", std::to_string(o.held));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PeerFlood, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
