// Address discovery and time-limited connects where the test decides which
// addresses exist.
#include "NetNamespace.h"
#include "NetworkTest.h"
#include "libzkhp.h"
#include "network/netutil.h"
#include "network/tcp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace libzkhp;

namespace {
class ManyAddressesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> addresses;
        for (int i = 1; i <= 12; ++i)
            addresses.push_back("198.51.100." + std::to_string(i) + "/24");
        const std::string error = curalis::testing::enterPrivateNetwork(addresses);
        if (!error.empty())
            GTEST_SKIP() << "SKIPPED: " << error;
        // A second loopback address counts; 127.0.0.1 never does.
        ASSERT_EQ(curalis::testing::runIp({"addr", "add", "127.0.0.9/8", "dev", "lo"}), "");
    }
};

class BlackHoleTest : public zkhptest::NetworkTest {};
class AddressesTest : public zkhptest::NetworkTest {};
}  // namespace

TEST_F(ManyAddressesTest, ListHoldsAtMostTenAddressesAndNeverTheLoopback)
{
    const auto addresses = NetUtils::GetLocalAddrs();
    ASSERT_EQ(addresses.size(), 10u);
    for (const auto& [ip, isVirtual] : addresses) {
        EXPECT_NE(ip, "127.0.0.1");
        EXPECT_NE(ip, "0.0.0.0");
        EXPECT_FALSE(isVirtual) << ip;
    }
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), std::make_pair(std::string("127.0.0.9"), false)),
              addresses.end());
    // Nothing changed: the same list again.
    EXPECT_EQ(NetUtils::GetLocalAddrs(), addresses);
}

// The list is the host's addresses at the call: one added or removed since
// the last call shows in the next, and so in the candidates of the next
// discovery (a process that keeps running while its host changes networks).
TEST_F(AddressesTest, TheListFollowsTheHostsAddresses)
{
    using List = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(NetUtils::GetLocalAddrs(), (List{{zkhptest::kHostAddress, false}}));
    ASSERT_EQ(curalis::testing::runIp({"addr", "add", "203.0.113.7/24", "dev", "zk0"}), "");
    EXPECT_EQ(NetUtils::GetLocalAddrs(), (List{{zkhptest::kHostAddress, false}, {"203.0.113.7", false}}));
    ASSERT_EQ(curalis::testing::runIp({"addr", "del", std::string(zkhptest::kHostAddress) + "/24", "dev", "zk0"}), "");
    EXPECT_EQ(NetUtils::GetLocalAddrs(), (List{{"203.0.113.7", false}}));
    LibZkHp* hp = CreateZkhp();
    ASSERT_TRUE(hp->Discovery(nullptr, 0));
    ASSERT_EQ(hp->GetMyInfo()->local_ip.size(), 1u);
    EXPECT_EQ(hp->GetMyInfo()->local_ip[0].first, "203.0.113.7");
    DeleteZkhp(hp);
}

TEST_F(BlackHoleTest, ConnectToAnAddressThatNeverAnswersTimesOut)
{
    // On the interface's subnet, but nobody holds it: the SYN goes nowhere.
    for (int timeoutMs : {2000, 500}) {
        TcpSocket socket;
        EXPECT_EQ(socket.ConnectTimout("198.51.100.77", 80, "", 0, timeoutMs, -1), -1) << timeoutMs;
        EXPECT_EQ(socket.GetSocket(), -1);
    }
    EXPECT_FALSE(NetUtils::IsConnectable("198.51.100.77", 80));
}
