// Discovery against coturn, a real STUN server reached over TCP, from the
// test's own network namespace.
#include "CoturnServer.h"
#include "NetworkTest.h"
#include "libzkhp.h"
#include "stunclient/stuntcpclient.h"

#include <gtest/gtest.h>

using namespace libzkhp;

namespace {
constexpr int kPort = 3478;
constexpr int kAlternatePort = 3479;

class CoturnTest : public zkhptest::NetworkTest {
protected:
    void SetUp() override
    {
        zkhptest::NetworkTest::SetUp();
        if (IsSkipped())
            return;
        server_ = std::make_unique<curalis::testing::CoturnServer>("127.0.0.1", "127.0.0.2", kPort, kAlternatePort);
        ASSERT_TRUE(server_->error().empty()) << server_->error();
    }
    std::unique_ptr<curalis::testing::CoturnServer> server_;
};
}  // namespace

// Without NAT, test I's mapped address equals the client's own address and port. Both behaviours
// therefore come back as none, and the public endpoint equals the source endpoint.
TEST_F(CoturnTest, HostWithoutNatSeesItsOwnAddress)
{
    StunTcpClient client;
    const discovery_info info = client.Discovery("127.0.0.1", kPort);
    ASSERT_TRUE(client.IsConnected());
    EXPECT_EQ(info.mapping_type, NAT_TYPE_NONE);
    EXPECT_EQ(info.filtering_type, NAT_TYPE_NONE);
    EXPECT_FALSE(info.error_set);
    EXPECT_EQ(info.public_ip, zkhptest::kHostAddress);
    EXPECT_EQ(info.source_ip, zkhptest::kHostAddress);
    EXPECT_EQ(info.public_port, info.source_port);
}

TEST_F(CoturnTest, AnswersWithAlternateAddressAndRefusesChangeRequestsOverTcp)
{
    StunTcpClient client;
    client.Discovery("127.0.0.1", kPort);
    ASSERT_TRUE(client.IsConnected());
    const stun_response plain = client.SendBindingRequest(false, false);
    EXPECT_FALSE(plain.error);
    EXPECT_EQ(plain.mapped_address.address, zkhptest::kHostAddress);
    EXPECT_EQ(plain.other_address.address, "127.0.0.2");
    EXPECT_EQ(plain.other_address.port, kAlternatePort);
    // A CHANGE-REQUEST over TCP gets an error response: unanswered.
    const stun_response change = client.SendBindingRequest(true, true);
    EXPECT_TRUE(change.error);
    ASSERT_TRUE(change.message);
    EXPECT_EQ(change.message->GetType(), zk::stun::STUN_BINDING_ERROR_RESPONSE);
}

TEST_F(CoturnTest, InstanceDiscoveryFillsItsCandidates)
{
    LibZkHp* hp = CreateZkhp();
    EXPECT_TRUE(hp->Discovery("127.0.0.1", kPort));
    Candidates* mine = hp->GetMyInfo();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->mapping_type, NAT_TYPE_NONE);
    EXPECT_FALSE(mine->error_set);
    ASSERT_EQ(mine->local_ip.size(), 1u);
    EXPECT_EQ(mine->local_ip[0].first, zkhptest::kHostAddress);
    // Local candidate ports come from a 100-port block chosen by instance number. For number 3 the
    // block is 50300 to 50399.
    const int base = 50000 + 100 * (hp->GetZkhpNumber() % 155);
    EXPECT_GE(mine->local_ip[0].second, base);
    EXPECT_LT(mine->local_ip[0].second, base + 100);
    EXPECT_EQ(mine->public_ip, zkhptest::kHostAddress);
    DeleteZkhp(hp);
}
