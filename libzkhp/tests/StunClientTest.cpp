// NAT behaviour discovery against the scripted STUN fixture, one behaviour per
// case: what the mapping and filtering tests make of it; a server that never
// answers the request it was sent, and two discoveries at once on one
// instance.
#include "NetworkTest.h"
#include "StunFixture.h"
#include "libzkhp.h"
#include "stunclient/stuntcpclient.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace libzkhp;
using curalis::testing::StunFixture;
using curalis::testing::StunScript;

namespace {
constexpr int kPrimaryPort = 3478;
constexpr int kAlternatePort = 3479;

struct Behaviour {
    const char* name;
    StunScript script;
    int mapping;
    int filtering;
    bool publicFilled;  // public address learned and error flag cleared
    const char* publicIp;  // expected public address when filled; null: the host's own
};

void PrintTo(const Behaviour& b, std::ostream* os)
{
    *os << b.name;
}

StunScript script(std::function<void(StunScript&)> change)
{
    StunScript s;
    s.refuseChange = true;  // refusals answer at once; silence costs 3 s per request
    change(s);
    return s;
}

// Answers whose only address attribute holds no address of its family.
StunScript onlyBadAddress(StunScript::BadValue value)
{
    return script([value](StunScript& s) {
        s.style = StunScript::MappedStyle::Undecodable;
        s.badValue = value;
    });
}

const Behaviour kBehaviours[] = {
    {"OwnAddress", script([](StunScript&) {}), NAT_TYPE_NONE, NAT_TYPE_NONE, true, nullptr},
    {"ConstantMappingNoOtherAddress", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.otherAddress = false;
     }),
     NAT_TYPE_EIM, NAT_TYPE_APDF, true, "203.0.113.5"},
    {"ConstantMapping", script([](StunScript& s) { s.mapping = StunScript::Mapping::Constant; }), NAT_TYPE_EIM,
     NAT_TYPE_APDF, true, "203.0.113.5"},
    {"MappingPerTargetAddress", script([](StunScript& s) { s.mapping = StunScript::Mapping::PerAddress; }),
     NAT_TYPE_ADM, NAT_TYPE_APDF, false, nullptr},
    {"MappingPerTargetAddressAndPort",
     script([](StunScript& s) { s.mapping = StunScript::Mapping::PerAddressPort; }), NAT_TYPE_APDM, NAT_TYPE_APDF,
     false, nullptr},
    {"TestTwoSilent", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.silent = {"127.0.0.2:3478"};
     }),
     NAT_TYPE_UNKNOWN, NAT_TYPE_ERROR, true, "203.0.113.5"},
    {"TestOneSilent", script([](StunScript& s) { s.silent = {"127.0.0.1:3478"}; }), NAT_TYPE_ERROR, NAT_TYPE_ERROR,
     false, nullptr},
    {"AnswersChangeOfAddressAndPort", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.answerChangeIpAndPort = true;
     }),
     NAT_TYPE_EIM, NAT_TYPE_EIF, true, "203.0.113.5"},
    {"AnswersChangeOfPortOnly", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.answerChangePort = true;
     }),
     NAT_TYPE_EIM, NAT_TYPE_ADF, true, "203.0.113.5"},
    {"IgnoresChangeRequests", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.refuseChange = false;
     }),
     NAT_TYPE_EIM, NAT_TYPE_APDF, true, "203.0.113.5"},
    {"ErrorResponsesOnly", script([](StunScript& s) { s.errorsOnly = true; }), NAT_TYPE_ERROR, NAT_TYPE_ERROR, false,
     nullptr},
    {"NoAddressAttributes", script([](StunScript& s) { s.style = StunScript::MappedStyle::None; }), NAT_TYPE_ERROR,
     NAT_TYPE_ERROR, false, nullptr},
    // An address attribute that could not be read, or one that does not say
    // where the request came from, answers nothing.
    {"OnlyAddressHasFamilyThree", onlyBadAddress(StunScript::BadValue::Family3), NAT_TYPE_ERROR, NAT_TYPE_ERROR,
     false, nullptr},
    {"OnlyAddressIsSixBytes", onlyBadAddress(StunScript::BadValue::Length6), NAT_TYPE_ERROR, NAT_TYPE_ERROR, false,
     nullptr},
    {"OnlyAddressIsEmpty", onlyBadAddress(StunScript::BadValue::Length0), NAT_TYPE_ERROR, NAT_TYPE_ERROR, false,
     nullptr},
    {"OnlyAddressIsIpv4InTwelveBytes", onlyBadAddress(StunScript::BadValue::Ipv4Long12), NAT_TYPE_ERROR,
     NAT_TYPE_ERROR, false, nullptr},
    {"ResponseOriginOnly", script([](StunScript& s) { s.style = StunScript::MappedStyle::ResponseOriginOnly; }),
     NAT_TYPE_ERROR, NAT_TYPE_ERROR, false, nullptr},
    {"PlainMappedAddressOnly", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.style = StunScript::MappedStyle::PlainOnly;
     }),
     NAT_TYPE_EIM, NAT_TYPE_APDF, true, "203.0.113.5"},
    {"SplitAnswersBehindForeignOnes", script([](StunScript& s) {
         s.mapping = StunScript::Mapping::Constant;
         s.style = StunScript::MappedStyle::XorOnly;
         s.splitAnswers = true;
         s.foreignAnswerFirst = true;
     }),
     NAT_TYPE_EIM, NAT_TYPE_APDF, true, "203.0.113.5"},
};

class StunClientTest : public zkhptest::NetworkTest, public ::testing::WithParamInterface<Behaviour> {};
}  // namespace

TEST_P(StunClientTest, FindsTheBehaviour)
{
    const Behaviour& b = GetParam();
    StunFixture fixture("127.0.0.1", "127.0.0.2", kPrimaryPort, kAlternatePort, b.script);
    StunTcpClient client;
    const discovery_info info = client.Discovery("127.0.0.1", kPrimaryPort);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(info.mapping_type, b.mapping);
    EXPECT_EQ(info.filtering_type, b.filtering);
    EXPECT_EQ(info.error_set, !b.publicFilled);
    // The STUN connection's own end: the namespace's address, a real port.
    EXPECT_EQ(info.source_ip, zkhptest::kHostAddress);
    EXPECT_GT(info.source_port, 0);
    if (b.publicFilled) {
        if (b.publicIp) {
            EXPECT_EQ(info.public_ip, b.publicIp);
            EXPECT_EQ(info.public_port, 40000);
        } else {
            EXPECT_EQ(info.public_ip, info.source_ip);
            EXPECT_EQ(info.public_port, info.source_port);
        }
    } else {
        EXPECT_TRUE(info.public_ip.empty());
        EXPECT_EQ(info.public_port, 0);
    }
    EXPECT_TRUE(info.local_ip.empty());
}

INSTANTIATE_TEST_SUITE_P(Fixture, StunClientTest, ::testing::ValuesIn(kBehaviours),
                         [](const ::testing::TestParamInfo<Behaviour>& info) { return info.param.name; });

class StunClientReachTest : public zkhptest::NetworkTest {};

TEST_F(StunClientReachTest, UnreachableServerGivesTheDefaults)
{
    StunTcpClient client;
    const discovery_info info = client.Discovery("127.0.0.1", kPrimaryPort);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(info.mapping_type, NAT_TYPE_UNKNOWN);
    EXPECT_EQ(info.filtering_type, NAT_TYPE_UNKNOWN);
    EXPECT_TRUE(info.error_set);
    EXPECT_TRUE(info.source_ip.empty());
}

TEST_F(StunClientReachTest, TwoClientsAtOnceGetTheirOwnLocalPorts)
{
    StunFixture fixture("127.0.0.1", "127.0.0.2", kPrimaryPort, kAlternatePort, StunScript{});
    StunTcpClient first;
    StunTcpClient second;
    const discovery_info a = first.Discovery("127.0.0.1", kPrimaryPort);
    const discovery_info b = second.Discovery("127.0.0.1", kPrimaryPort);
    EXPECT_EQ(a.mapping_type, NAT_TYPE_NONE);
    EXPECT_EQ(b.mapping_type, NAT_TYPE_NONE);
    EXPECT_FALSE(b.error_set);
    EXPECT_NE(a.source_port, b.source_port);
}

// A server that answers every request only with answers to other requests,
// one every 250 ms without end: each request is given up at its 3 s, so
// the discovery (test I of the mapping and of the filtering tests) ends
// after about 6 s with errors, however many answers keep coming.
TEST_F(StunClientReachTest, AServerThatNeverAnswersTheRequestIsGivenUpAtEachRequest)
{
    StunScript endless;
    endless.foreignAnswersEveryMs = 250;
    StunFixture fixture("127.0.0.1", "127.0.0.2", kPrimaryPort, kAlternatePort, endless);
    StunTcpClient client;
    const auto start = std::chrono::steady_clock::now();
    const discovery_info info = client.Discovery("127.0.0.1", kPrimaryPort);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.mapping_type, NAT_TYPE_ERROR);
    EXPECT_EQ(info.filtering_type, NAT_TYPE_ERROR);
    EXPECT_TRUE(info.error_set);
    EXPECT_GE(took, std::chrono::milliseconds(5500)) << "a request given up before its 3 s";
    EXPECT_LT(took, std::chrono::seconds(20)) << "the foreign answers held the discovery";
}

// Two discoveries at once on one instance take turns on its STUN client
// (over a server that sends each answer in two writes 50 ms apart, so that
// they overlap): each runs all its requests on its own connection and the
// instance ends with the behaviour found. Before, both used the client at
// once: one moved or closed the connection under the other's request.
TEST_F(StunClientReachTest, TwoDiscoveriesAtOnceOnOneInstanceTakeTurns)
{
    StunFixture fixture("127.0.0.1", "127.0.0.2", kPrimaryPort, kAlternatePort, script([](StunScript& s) {
                            s.mapping = StunScript::Mapping::Constant;
                            s.splitAnswers = true;
                        }));
    LibZkHp* instance = CreateZkhp();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            EXPECT_TRUE(instance->Discovery("127.0.0.1", kPrimaryPort));
        });
    go = true;
    for (auto& t : threads)
        t.join();
    const Candidates* mine = instance->GetMyInfo();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->mapping_type, NAT_TYPE_EIM);
    EXPECT_EQ(mine->public_ip, "203.0.113.5");
    // Mapping tests I and II, filtering tests I, II and III: five requests
    // each, every one answered on the connection it was sent on.
    EXPECT_EQ(fixture.requests().size(), 10u);
    DeleteZkhp(instance);
}
