// A room larger than the member table's cap, as an honest relay runs it:
// members the table refused leave again, member lists name them again. The
// member count, the host's membership callbacks and the direct path's
// decisions (its upgrade starts when the count reaches one) follow what the
// table holds: a member the host was never given never leaves it, never
// lowers the count, and never makes a room of 1024 look like a room of two.
// A client with the direct path on, on the relay double; the relay's events
// are built with its own codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "RelayEvents.h"
#include "RelayServer.h"
#include "ZknetMember.h"
#include "phase_space_manager.h"
#include "relay_wire.h"

using curalis::testing::relay::RelayServer;
using zknet_test::Member;
using namespace std::chrono_literals;
namespace wire = curalis::testing::relay;

namespace {

constexpr uint32_t kCap = static_cast<uint32_t>(PhaseSpaceManager::kMaxMembers);

// Tags the relay double never gives (it counts from 1).
constexpr uint32_t kHeld = 100000;     // members the table holds
constexpr uint32_t kRefused = 200000;  // members past the cap
constexpr uint32_t kLater = 300000;    // members that come once there is room

std::string In(uint32_t tag) { return zknet_test::InEvent(tag, zknet_test::MemberName(tag), "viewer"); }
std::string Out(uint32_t tag) { return zknet_test::OutEvent(tag, zknet_test::MemberName(tag)); }
using zknet_test::MemberList;
using zknet_test::Tags;

// Every line of the library, for the count of the direct path's starts.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void KeepLine(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(text);
}

// What the room's relay sends, as one stream, and what the host must see
// once it went through.
struct RoomRow {
    const char* name;
    std::function<std::string()> events;
    int count;          // MemberCount() at the end
    int in_callbacks;   // members the host was told came
    int out_callbacks;  // members the host was told left
    int last_list;      // the count of the last member list the host got (the first one: 0)
    int starts;         // direct path upgrades started
};

void PrintTo(const RoomRow& row, std::ostream* os) { *os << row.name; }

std::string Many(const std::function<std::string(uint32_t)>& event, uint32_t first, uint32_t count)
{
    std::string out;
    for (uint32_t tag = first; tag < first + count; ++tag)
        out += event(tag);
    return out;
}

const RoomRow kRows[] = {
    // 1024 members held, 2000 refused members come and go, then a held one
    // leaves, another comes, another leaves. The first member started the
    // upgrade; nothing else may.
    {"RefusedMembersLeave",
     [] {
         std::string s = Many(In, kHeld, kCap);
         for (uint32_t tag = kRefused; tag < kRefused + 2000; ++tag)
             s += In(tag) + Out(tag);
         return s + Out(kHeld) + In(kLater) + Out(kHeld + 1);
     },
     static_cast<int>(kCap) - 1, static_cast<int>(kCap) + 1, 2, 0, 1},
    // Member lists of 1200 members: 176 refused; they leave, then a held
    // one leaves and one comes.
    {"ListedPastTheCapLeave",
     [] {
         std::string s = MemberList(Tags(kHeld, 400)) + MemberList(Tags(kHeld + 400, 400)) +
                         MemberList(Tags(kHeld + 800, 400));
         s += Many(Out, kHeld + kCap, 1200 - kCap);
         return s + Out(kHeld) + In(kLater);
     },
     static_cast<int>(kCap), 1, 1, static_cast<int>(kCap), 0},
    // A member list after refused members left: it names the held members
    // and refused ones again; the count is the table's, and the members
    // refused before stay refused.
    {"ListAfterRefusedMembersLeft",
     [] {
         std::string s = Many(In, kHeld, kCap) + Many(In, kRefused, 500) + Many(Out, kRefused, 500);
         s += MemberList(Tags(kHeld, 300)) + MemberList(Tags(kRefused, 300));
         return s + Out(kHeld);
     },
     static_cast<int>(kCap) - 1, static_cast<int>(kCap), 1, static_cast<int>(kCap), 1},
    // A member who came while the host joined: the list names it, and its
    // In event, which the relay sent once it had made the list, follows.
    // The table replaces it; the room is still one of two, where the
    // upgrade the list started goes on.
    {"ListedThenAnnounced",
     [] { return MemberList(Tags(kHeld, 1)) + In(kHeld) + In(kLater) + Out(kHeld); }, 1, 2, 1, 1, 1},
};

class MembersPastTheCap : public ::testing::TestWithParam<RoomRow> {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            g_lines.clear();
        }
        RegisterLogCallback(KeepLine, ZKNETCL_LOG_DEBUG, nullptr);
        port = relay.Start();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { RegisterLogCallback(nullptr, ZKNETCL_LOG_NONE, nullptr); }

    RelayServer relay;
    int port = 0;
};

TEST_P(MembersPastTheCap, CountCallbacksAndTheDirectPathFollowTheTable)
{
    const RoomRow& row = GetParam();
    Member m;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%x] ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m.client())));
    const std::string p = std::to_string(port);
    ASSERT_EQ(m->Join("127.0.0.1", p.c_str(), "room", 0, "host", "viewer", true, 5000), 0);
    // The room was empty when the host came.
    ASSERT_TRUE(m.WaitEvent("sync 0"));
    // The events, then one the host sees last: a member list that is empty
    // changes nothing, so a text from the relay marks the end.
    ASSERT_TRUE(relay.SendRaw(m->InstantTag(), row.events()));
    std::string mark;
    wire::PutU8(mark, 0);
    wire::PutString(mark, "");
    wire::PutU32(mark, 3);
    mark += "end";
    ASSERT_TRUE(relay.SendRaw(m->InstantTag(), wire::EncodeFrame(wire::kBinary, 2, kLater + 1, 1, mark)));
    ASSERT_TRUE(m.WaitDeliveries([](const std::vector<zknet_test::Delivery>& d) { return !d.empty(); }, 60s))
        << "the relay's events did not all come";
    EXPECT_TRUE(m->IsAlive());
    EXPECT_EQ(m->MemberCount(), row.count);

    int ins = 0, outs = 0, last_list = -1;
    for (const std::string& e : m.Events()) {
        ins += e.rfind("in ", 0) == 0 ? 1 : 0;
        outs += e.rfind("out ", 0) == 0 ? 1 : 0;
        if (e.rfind("sync ", 0) == 0)
            last_list = std::stoi(e.substr(5));
    }
    EXPECT_EQ(ins, row.in_callbacks);
    EXPECT_EQ(outs, row.out_callbacks) << "the host was told of members leaving whom it was never given";
    EXPECT_EQ(last_list, row.last_list);
    // The upgrades started: the deletion ends the event thread, whose first
    // line says it started.
    m.Delete();
    int starts = 0;
    {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        for (const std::string& line : g_lines)
            if (line.rfind(prefix, 0) == 0 && line.find("Start P2PEventHandler") != std::string::npos)
                ++starts;
    }
    EXPECT_EQ(starts, row.starts) << "a direct path upgrade started in a room of " << kCap;
}

INSTANTIATE_TEST_SUITE_P(Refusals, MembersPastTheCap, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RoomRow>& info) { return std::string(info.param.name); });

}  // namespace
