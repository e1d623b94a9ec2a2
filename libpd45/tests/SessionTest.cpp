// The session object: mode choice, refusals, the option table, the
// delegate, the INI reader, and the pass-through net.
#include "ByPassNet.h"
#include "PD45Exports.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "ZKDelegate.h"
#include "ZKNet4.h"
#include "ZKNetBase.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace curalis::testing;

namespace {

// Fills a fixed-size char field from a string. The whole field is zeroed first, then at most N-1
// bytes are copied, so the last byte always stays a terminator. For a 16-byte field and a
// 20-character text, 15 characters land and byte 15 is zero. An empty text leaves the field all
// zeros.
template <size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// One row of the mode-choice table: the login and network inputs fed to MakeSessionEx, then the
// expected return code, the mode flags and the gateway fields the resolution writes into the login
// record.
struct ModeCase {
    const char* name;
    int product;
    const char* gateway;
    int port;
    const char* proxy;
    int result;
    char mode;   // 'R' remote desktop, 'G' gateway, 'S' stand-alone, '-' none
    int ipVersionMode;
    const char* gatewayIP;
    const char* gatewayHost;
    const char* gatewayIPv6;
};

// Value-parameterized fixture. Each ModeCase becomes its own named test through the name generator
// passed to the instantiation below.
class Pd45ModeChoice : public ::testing::TestWithParam<ModeCase> {};

// Gateway mode: the gateway session net refuses a login without user id
// (-101, 700005) before it connects, after the resolution has filled the
// record.
TEST_P(Pd45ModeChoice, Table)
{
    const ModeCase& c = GetParam();
    CZKNet4 s;
    _tagSERVERLOGININFO_IN login{};
    login.product = c.product;
    put(login.GUID, "mode-table-guid");
    put(login.gatewayAddr, c.gateway);
    login.gatewayPort = c.port;
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    // A fresh free port, so the rows that end up as a listening viewer can bind it.
    network.viewerPort = freeTcpPort();
    put(network.proxyAddr, c.proxy);
    // The proxy port is 3128 only when a proxy name is given; an empty name keeps it 0.
    network.proxyPort = *c.proxy ? 3128 : 0;
    EXPECT_EQ(s.MakeSessionEx(login, network), c.result);
    EXPECT_EQ(s.isRemoteDesktop(), c.mode == 'R');
    EXPECT_EQ(s.isGateway(), c.mode == 'G');
    EXPECT_EQ(s.isStandAlone(), c.mode == 'S');
    const auto& r = s.loginRecord();
    EXPECT_EQ(r.ipVersionMode, c.ipVersionMode);
    EXPECT_STREQ(r.gatewayIP, c.gatewayIP);
    EXPECT_STREQ(r.gatewayHost, c.gatewayHost);
    EXPECT_STREQ(r.gatewayIPv6, c.gatewayIPv6);
    // Starts at -1 so a GetOpt that wrote nothing would show. Level 6000/6001 reports the make
    // error as a number: -2001 maps to 700003, -101 to 700005, and success to 0.
    int32_t error = -1;
    EXPECT_EQ(s.GetOpt(6000, 6001, &error, 4), 0);
    EXPECT_EQ(error, c.result == -2001 ? 700003 : c.result == -101 ? 700005 : 0);
    // Remote-desktop mode has no data path through the session: Read and Write refuse with -999
    // and there is no peer name.
    if (c.mode == 'R') {
        char buf[4] = {};
        EXPECT_EQ(s.Read(buf, 4), -999);
        EXPECT_EQ(s.Write(buf, 4), -999);
        EXPECT_STREQ(s.GetPeerName(), "unknown");
    }
    // CloseSession returns -1 when there is nothing to close (remote desktop or no mode) and 0 for
    // a gateway session; stand-alone rows are not checked here.
    if (c.mode == 'R' || c.mode == '-') {
        EXPECT_EQ(s.CloseSession(), -1);
    } else if (c.mode == 'G') {
        EXPECT_EQ(s.CloseSession(), 0);
    }
}

// Worked rows: product 1005 selects remote desktop. Product 1001 with no gateway, or with a
// gateway address but port 0, is stand-alone. "::1" with a port fills only gatewayIPv6 and sets
// ipVersionMode 6. With a proxy set, the gateway name is not resolved, so it lands in gatewayHost
// with gatewayIP empty and mode 4. An unresolvable name without a proxy fails with -2001 and picks
// no mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pd45ModeChoice,
    ::testing::Values(ModeCase{"RemoteDesktop", 1005, "", 0, "", 0, 'R', 0, "", "", ""},
                      ModeCase{"NoGatewayViewer", 1001, "", 0, "", 0, 'S', 0, "", "", ""},
                      ModeCase{"AddressWithoutPort", 1003, "127.0.0.1", 0, "", 0, 'S', 0, "", "", ""},
                      ModeCase{"Ipv4Gateway", 1001, "127.0.0.1", 7000, "", -101, 'G', 4, "127.0.0.1", "127.0.0.1", ""},
                      ModeCase{"Ipv6Gateway", 1001, "::1", 7000, "", -101, 'G', 6, "", "", "::1"},
                      ModeCase{"ProxyNeverResolves", 1001, "gw.example.invalid", 7000, "127.0.0.1", -101, 'G', 4, "",
                               "gw.example.invalid", ""},
                      ModeCase{"Unresolvable", 1001, "no-such-host.invalid", 7000, "", -2001, '-', 0, "", "", ""}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// MakeSessionEx spreads the input addresses into the extended records by family. An IPv6 literal
// goes to the IPv6 fields and leaves the IPv4 field empty, while names and IPv4 literals go to the
// IPv4 fields.
TEST(Pd45Session, RecordsSortedByAddressFamily)
{
    CZKNet4 s;
    _tagSERVERLOGININFO_IN login{};
    login.product = 1005;
    put(login.GUID, "g");
    put(login.secondIP, "203.0.113.200-too-long-for-sixteen");
    login.channelType = 4;
    login.commMode = 1;
    _tagNETWORKINFO_IN network{};
    put(network.hostAddr, "fe80::1");
    network.hostPort = 11;
    put(network.viewerAddr, "viewer-host-name.example.org");
    network.viewerPort = 22;
    put(network.proxyAddr, "10.0.0.9");
    network.proxyPort = 33;
    put(network.proxyID, "user");
    put(network.proxyPWD, "secret");
    network.connectTimeout = 7;
    ASSERT_EQ(s.MakeSessionEx(login, network), 0);
    const auto& n = s.networkRecord();
    EXPECT_STREQ(n.hostIPv6, "fe80::1");
    EXPECT_EQ(n.hostPortIPv6, 11);
    EXPECT_STREQ(n.hostIP, "");
    // A host name lands in the IPv4 viewer field, cut to 15 characters.
    EXPECT_STREQ(n.viewerIP, "viewer-host-nam");
    EXPECT_EQ(n.viewerPort, 22);
    EXPECT_STREQ(n.proxyIP, "10.0.0.9");
    EXPECT_EQ(n.proxyPort, 33);
    EXPECT_STREQ(n.proxyID, "user");
    EXPECT_STREQ(n.proxyPWD, "secret");
    EXPECT_EQ(n.connectTimeout, 7);
    const auto& l = s.loginRecord();
    EXPECT_STREQ(l.secondIP, "203.0.113.200-t");
    // moduleVersion and mobileEngineVersion are not in the input; the session fills in 100005 and
    // 1 on its own.
    EXPECT_EQ(l.moduleVersion, 100005);
    EXPECT_EQ(l.channelType, 4);
    EXPECT_EQ(l.commMode, 1);
    EXPECT_EQ(l.mobileEngineVersion, 1);
}

// A proxy given by name stays configured whatever its name resolves to.
TEST(Pd45Session, ProxyNamesStayConfigured)
{
    // One name that resolves and one that cannot. The record keeps the text as given either way,
    // so the proxy name is not replaced by an address.
    for (const char* name : {"localhost", "nosuchproxyname"}) {
        SCOPED_TRACE(name);
        CZKNet4 s;
        _tagSERVERLOGININFO_IN login{};
        login.product = 1005;
        put(login.GUID, "g");
        _tagNETWORKINFO_IN network{};
        put(network.proxyAddr, name);
        network.proxyPort = 8080;
        put(network.proxyPWD, "pw");
        ASSERT_EQ(s.MakeSessionEx(login, network), 0);
        EXPECT_STREQ(s.networkRecord().proxyIP, name);
        EXPECT_EQ(s.networkRecord().proxyPort, 8080);
        EXPECT_STREQ(s.networkRecord().proxyPWD, "pw");
    }
}

// The key a fresh session object holds is the fixed key for old peers,
// read from its setting file; without the file the key is empty.
TEST(Pd45Session, LegacyKeyComesFromItsSetting)
{
    // 33 bytes: the 32-character key plus the terminator the string compare below relies on.
    char key[33];
    ASSERT_TRUE(pd45LegacySessionKey(key));
    EXPECT_STREQ(key, "58274619305827461930582746193058");
    {
        CZKNet4 s;
        // The held key is compared as exactly 32 bytes, without relying on a terminator in this
        // 32-byte buffer.
        char held[32];
        s.sessionKey(held);
        EXPECT_EQ(std::string(held, 32), "58274619305827461930582746193058");
    }
    // Pointing PD45_DEFAULT_CERT_DIR at an empty directory hides the setting file, so the lookup
    // reports false and leaves an empty string. The variable's old value, or its absence, is put
    // back afterwards so later tests see the real setting.
    TempDir empty("pd45-nokey");
    const char* old = std::getenv("PD45_DEFAULT_CERT_DIR");
    const std::string saved = old ? old : "";
    setenv("PD45_DEFAULT_CERT_DIR", empty.path().c_str(), 1);
    EXPECT_FALSE(pd45LegacySessionKey(key));
    EXPECT_STREQ(key, "");
    if (old)
        setenv("PD45_DEFAULT_CERT_DIR", saved.c_str(), 1);
    else
        unsetenv("PD45_DEFAULT_CERT_DIR");
}

// Covers the older MakeSession entry: an IP-version choice set before the make, and the older
// login and network records copied into the extended ones.
TEST(Pd45Session, OlderRecordsAndTheIpVersionCheck)
{
    CZKNet4 s;
    int32_t both = 10;
    // 10 asks for both families, the same value the options table accepts under IpVersionBoth.
    ASSERT_EQ(s.SetOpt(3000, 3001, &both, 4), 0);
    tagRNOpt option{1, 2, 3};
    _tagSERVERLOGININFO login{};
    login.product = 1005;
    put(login.GUID, "older-guid");
    put(login.loginData, "data");
    login.extraValue3 = 9;
    _tagNETWORKINFO network{};
    put(network.viewerIP, "127.0.0.1");
    network.viewerPort = 4000;
    ASSERT_EQ(s.MakeSession(option, login, network), 0);
    // No gateway address at all: both families drop out, 0 becomes 4.
    EXPECT_EQ(s.loginRecord().ipVersionMode, 4);
    // Fields of the older record carry over unchanged, and product 1005 still selects remote
    // desktop as in the extended call.
    EXPECT_STREQ(s.loginRecord().loginData, "data");
    EXPECT_EQ(s.loginRecord().extraValue3, 9);
    EXPECT_STREQ(s.networkRecord().viewerIP, "127.0.0.1");
    EXPECT_TRUE(s.isRemoteDesktop());
}

TEST(Pd45Session, MadeOnceAndDeletedWhateverItsState)
{
    // A failed resolution builds nothing: the object can be made after it.
    CZKNet4 s;
    _tagSERVERLOGININFO_IN login{};
    login.product = 1005;
    put(login.GUID, "once");
    put(login.gatewayAddr, "no-such-host.invalid");
    login.gatewayPort = 1;
    _tagNETWORKINFO_IN network{};
    // With port 1, the unresolvable gateway name is looked up and fails with -2001, and the
    // session stays unmade.
    EXPECT_EQ(s.MakeSessionEx(login, network), -2001);
    // With port 0 the gateway address is not used, so the same input now succeeds. Any make after
    // a success returns AlreadyMade, through either entry.
    login.gatewayPort = 0;
    EXPECT_EQ(s.MakeSessionEx(login, network), 0);
    EXPECT_EQ(s.MakeSessionEx(login, network), CZKNet4::AlreadyMade);
    tagRNOpt option{};
    EXPECT_EQ(s.MakeSession(option, _tagSERVERLOGININFO{}, _tagNETWORKINFO{}), CZKNet4::AlreadyMade);

    // A listening viewer deleted without CloseSession, and a null handle.
    void* viewer = GetPD4Net();
    ASSERT_NE(viewer, nullptr);
    // login still carries the unresolvable gateway name with port 0, which is ignored. Product
    // 1001 with a viewer address gives a listening viewer, reported as ZKNET_ANOTHER_END with one
    // thread.
    login.product = 1001;
    put(network.viewerAddr, "127.0.0.1");
    network.viewerPort = freeTcpPort();
    ASSERT_EQ(MakeSessionEx(viewer, login, network), 0);
    EXPECT_EQ(GetTunnelStatus(viewer), ZKNET_ANOTHER_END);
    EXPECT_EQ(GetThreadNumber(viewer), 1);
    EXPECT_EQ(MakeSessionEx(viewer, login, network), CZKNet4::AlreadyMade);
    // Deleted while still listening, without CloseSession. Deleting a null handle does nothing,
    // and CloseSession on null reports -1.
    DeletePD4Net(viewer);
    DeletePD4Net(nullptr);
    EXPECT_EQ(CloseSession(nullptr), -1);
}

TEST(Pd45Session, BeforeAModeIsChosen)
{
    // Before any make, every query reports -1 and the peer name reads "gateway mode". StartWait
    // and StopWait still succeed with 0, while TSS refuses with -1.
    CZKNet4 s;
    char buf[64];
    EXPECT_EQ(s.GetConnectPath(), -1);
    EXPECT_EQ(s.GetConnectType(), -1);
    EXPECT_EQ(s.GetTunnelStatus(), -1);
    EXPECT_EQ(s.GetThreadNumber(), -1);
    EXPECT_EQ(s.GetListenIP(buf, sizeof buf), -1);
    EXPECT_EQ(s.GetListenPort(), -1);
    EXPECT_EQ(s.GetSocketFD(), -1);
    EXPECT_EQ(s.CloseSession(), -1);
    EXPECT_EQ(s.EnforceReconnect(), -1);
    EXPECT_STREQ(s.GetPeerName(), "gateway mode");
    EXPECT_EQ(StartWait(&s, 5), 0);
    EXPECT_EQ(StopWait(&s), 0);
    EXPECT_EQ(TSS(&s, 3), -1);
    // The constructor points the exported error-text pointer at the texts.
    ASSERT_NE(checkerror, nullptr);
    EXPECT_STREQ(checkerror->GetReadError(-2), "IsReadable(Socket) Select Timeout.");
}

// ---------------------------------------------------------------- options

struct OptionCase {
    // A row of the options table: which call to make, its level, option id, buffer bytes and
    // length, the expected code, and a check run afterwards.
    const char* name;
    bool set;   // SetOpt, else GetOpt
    int level;
    int option;
    std::string value;   // the bytes handed over (GetOpt: the buffer's size)
    int length;
    int result;
    // Called with the session and the buffer after the call, so GetOpt rows can read what was
    // written. Null when the return code is all the row checks.
    std::function<void(CZKNet4&, const std::string& out)> check;
};

// Native-byte images of integers, as the option calls take them through a pointer. asInt and
// asInt64 read them back and need a string of at least 4 or 8 bytes.
std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string i64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
int32_t asInt(const std::string& s) { int32_t v; std::memcpy(&v, s.data(), 4); return v; }
int64_t asInt64(const std::string& s) { int64_t v; std::memcpy(&v, s.data(), 8); return v; }

std::vector<OptionCase> optionCases()
{
    // Accessors for the four records a row may inspect: login, network, option and host recording.
    const auto rec = [](CZKNet4& s) -> const _tagSERVERLOGINFO_EX& { return s.loginRecord(); };
    const auto net = [](CZKNet4& s) -> const _tagNETWORKINFO_EX& { return s.networkRecord(); };
    const auto opt = [](CZKNet4& s) -> _tagPD45Option& { return *s.optionRecord(); };
    const auto host = [](CZKNet4& s) -> const _HOST_REC_OPT& { return s.hostRecording(); };
    // Longer than the user-name field; 63 of these 'L's are kept.
    const std::string long100(100, 'L');
    // The SetOpt codes this table shows: 0 done, 1 unknown level, 2 unknown option inside a known
    // level, 3 wrong length or missing buffer, with the stored value left as it was. Only the
    // speed-use option answers a bad value with -1, and it stores -1. A negative length copies
    // nothing yet returns 0, and text stops at an embedded zero byte. A 23-character MAC keeps 19.
    // Non-block, normal socket and option 12001 set their flag to 1 whatever value is passed.
    std::vector<OptionCase> v = {
        {"ServRecOn", true, 1000, 1001, i32(1), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).serverRec, 1); }},
        {"ServRecOnShort", true, 1000, 1001, i32(1), 2, 3, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).serverRec, 0); }},
        {"UserNameCut", true, 1000, 1002, long100, 100, 0,
         [=](CZKNet4& s, auto&) {
             EXPECT_EQ(std::string(rec(s).recUserName), std::string(63, 'L'));
             // Setting the user name also switches server recording on.
             EXPECT_EQ(rec(s).serverRec, 1);
         }},
        {"PcName", true, 1000, 1003, "pc", 2, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).recPCName, "pc"); }},
        {"ComIp", true, 1000, 1004, "10.1.2.3", 8, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).recComIP, "10.1.2.3"); }},
        {"ComMac", true, 1000, 1005, "00:11:22:33:44:55:66:77", 23, 0,
         [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).recComMac, "00:11:22:33:44:55:6"); }},
        {"CallPage", true, 1000, 1006, "/page", 5, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).webCallPage, "/page"); }},
        {"CallData", true, 1000, 1007, "a=b", 3, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).webCallData, "a=b"); }},
        {"MobileType", true, 1000, 1008, i32(3), 4, 0,
         [=](CZKNet4& s, auto&) {
             EXPECT_EQ(rec(s).mobileType, 3);
             // As does setting the mobile type.
             EXPECT_EQ(rec(s).serverRec, 1);
         }},
        {"MobileName", true, 1000, 1009, "phone", 5, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).mobileName, "phone"); }},
        {"MobileEngine", true, 1000, 1010, i32(7), 4, 0,
         [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).mobileEngineVersion, 7); }},
        {"NegativeLengthCopiesNothing", true, 1000, 1002, "x", -5, 0,
         [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).recUserName, ""); }},
        {"ServRecUnknown", true, 1000, 1011, i32(1), 4, 2, nullptr},
        {"IntWithoutBuffer", true, 1000, 1008, "", 4, 3, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).mobileType, 0); }},
        {"TextStopsAtItsEnd", true, 1000, 1009, std::string("ab\0cd", 5), 5, 0,
         [=](CZKNet4& s, auto&) { EXPECT_EQ(std::string(rec(s).mobileName, 5), std::string("ab\0\0\0", 5)); }},
        {"HostRecOn", true, 2000, 2002, i32(1), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(host(s).on, 1); }},
        {"HostRecFile", true, 2000, 2003, "rec.dat", 7, 0,
         [=](CZKNet4& s, auto&) {
             EXPECT_STREQ(host(s).fileName, "rec.dat");
             // Naming the file switches host recording on.
             EXPECT_EQ(host(s).on, 1);
         }},
        {"HostRecPath", true, 2000, 2004, "/var/rec", 8, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(host(s).path, "/var/rec"); }},
        {"HostRecViewerId", true, 2000, 2005, "v1", 2, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(host(s).viewerId, "v1"); }},
        {"HostRecHostMac", true, 2000, 2014, "mac", 3, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(host(s).hostMAC, "mac"); }},
        {"HostRecQueue", true, 2000, 2015, i32(4096), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(host(s).qMemMaxSize, 4096); }},
        {"HostRecUnknown", true, 2000, 2001, i32(1), 4, 2, nullptr},
        {"IpVersionBad", true, 3000, 3001, i32(5), 4, 3, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).ipVersionMode, 4); }},
        {"IpVersionBoth", true, 3000, 3001, i32(10), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).ipVersionMode, 10); }},
        {"IpVersionLength", true, 3000, 3001, i64(6), 8, 3, nullptr},
        {"IpVersionUnknown", true, 3000, 3002, i32(6), 4, 2, nullptr},
        {"Ipv6Gateway", true, 4000, 4001, "2001:db8::1", 11, 0,
         [=](CZKNet4& s, auto&) { EXPECT_STREQ(rec(s).gatewayIPv6, "2001:db8::1"); }},
        {"Ipv6GatewayPort", true, 4000, 4002, i32(443), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).gatewayPortIPv6, 443); }},
        {"Ipv6Viewer", true, 4000, 4003, "2001:db8::2", 11, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(net(s).viewerIPv6, "2001:db8::2"); }},
        {"Ipv6ViewerPort", true, 4000, 4004, i32(9), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(net(s).viewerPortIPv6, 9); }},
        {"Ipv6Host", true, 4000, 4005, "2001:db8::3", 11, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(net(s).hostIPv6, "2001:db8::3"); }},
        {"Ipv6HostPort", true, 4000, 4006, i32(8), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(net(s).hostPortIPv6, 8); }},
        {"Ipv6Proxy", true, 4000, 4007, "2001:db8::4", 11, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(net(s).proxyIPv6, "2001:db8::4"); }},
        {"Ipv6ProxyPort", true, 4000, 4008, i32(3128), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(net(s).proxyPortIPv6, 3128); }},
        {"Ipv6ProxyId", true, 4000, 4009, "u", 1, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(net(s).proxyIDIPv6, "u"); }},
        {"Ipv6ProxyPwd", true, 4000, 4010, "p", 1, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(net(s).proxyPWDIPv6, "p"); }},
        {"Ipv6PortLength", true, 4000, 4002, i32(1), 3, 3, nullptr},
        {"Ipv6Unknown", true, 4000, 4011, "x", 1, 2, nullptr},
        {"SpeedUseBad", true, 5000, 5001, i32(2), 4, -1, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).speedCheckUse, -1); }},
        {"SpeedUse", true, 5000, 5001, i32(1), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).speedCheckUse, 1); }},
        {"SpeedTime", true, 5000, 5002, i32(500), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).speedCheckTime, 500); }},
        {"SpeedBulk", true, 5000, 5003, i32(25), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).bulkSendInterval, 25); }},
        {"SpeedBuffer", true, 5000, 5004, i32(8192), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).speedCheckBufferSize, 8192); }},
        {"SpeedLength", true, 5000, 5002, i32(1), 8, 3, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).speedCheckTime, 1000); }},
        {"SpeedValueNotSettable", true, 5000, 5005, i32(1), 4, 2, nullptr},
        {"ErrorLevelNotSettable", true, 6000, 6001, i32(1), 4, 1, nullptr},
        {"PacketSizeOn", true, 7000, 7001, "", 0, 0, nullptr},
        {"PacketSizeUnknown", true, 7000, 7002, "", 0, 2, nullptr},
        {"CaFile", true, 8000, 8001, "/etc/ca.pem", 11, 0,
         [=](CZKNet4& s, auto&) {
             EXPECT_STREQ(opt(s).caCertFile, "/etc/ca.pem");
             // A CA path marks certificate files as configured.
             EXPECT_EQ(opt(s).certificateFiles, 1);
         }},
        {"MyFile", true, 8000, 8002, "me.pem", 6, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(opt(s).certFile, "me.pem"); }},
        {"KeyFile", true, 8000, 8003, "key.pem", 7, 0, [=](CZKNet4& s, auto&) { EXPECT_STREQ(opt(s).keyFile, "key.pem"); }},
        {"KeyPassword", true, 8000, 8004, "pw", 2, 0,
         [=](CZKNet4& s, auto&) {
             EXPECT_STREQ(opt(s).keyPassword, "pw");
             // So does a key password.
             EXPECT_EQ(opt(s).certificateFiles, 1);
         }},
        {"CertUnknown", true, 8000, 8005, "x", 1, 2, nullptr},
        {"ReconnectTimeInt32", true, 9000, 9001, i32(5), 4, 3,
         [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).reconnectTimes[PD45_RT_VIEWER_WAIT], 120); }},
        {"ReconnectTimeUnknown", true, 9000, 9012, i64(5), 8, 2, nullptr},
        {"RunReconnectWithoutNet", true, 10000, 10001, "", 0, 2, nullptr},
        {"RunReconnectUnknown", true, 10000, 10002, "", 0, 2, nullptr},
        {"NonBlockOn", true, 11000, 11001, i32(0), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).nonBlock, 1); }},
        {"NonBlockLength", true, 11000, 11001, i32(0), 2, 3, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).nonBlock, 0); }},
        {"NonBlockUnknown", true, 11000, 11002, i32(0), 4, 2, nullptr},
        {"RealSslServerEncDec", true, 12000, 12001, "", 0, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(rec(s).realSslFlag, 1); }},
        {"RealSslUnknown", true, 12000, 12002, "", 0, 2, nullptr},
        {"NormalSocket", true, 13000, 13001, i32(0), 4, 0, [=](CZKNet4& s, auto&) { EXPECT_EQ(opt(s).normalSocketMode, 1); }},
        {"NormalSocketLength", true, 13000, 13001, i32(0), 1, 3, nullptr},
        {"ApiModeUnknown", true, 13000, 13002, i32(0), 4, 2, nullptr},
        {"UnknownLevel", true, 14000, 14001, i32(0), 4, 1, nullptr},
        {"ZeroLevel", true, 0, 0, "", 0, 1, nullptr},

        {"GetServRec", false, 1001, 0, std::string(4, '\0'), 4, 0, [](CZKNet4&, auto& out) { EXPECT_EQ(asInt(out), 0); }},
        {"GetServRecLength", false, 1001, 0, std::string(8, '\0'), 8, -12, nullptr},
        {"GetServRecNoBuffer", false, 1001, 0, "", 4, -12, nullptr},
        {"GetServRecWrongLevel", false, 1000, 1001, std::string(4, '\0'), 4, 1, nullptr},
        {"GetSpeedWithoutNet", false, 5000, 5005, std::string(4, '\0'), 4, -1, nullptr},
        {"GetSpeedUnknown", false, 5000, 5001, std::string(4, '\0'), 4, 1, nullptr},
        {"GetMakeError", false, 6000, 6001, std::string(4, '\x7f'), 4, 0, [](CZKNet4&, auto& out) { EXPECT_EQ(asInt(out), 0); }},
        {"GetMakeErrorShort", false, 6000, 6001, std::string(2, '\0'), 2, 3, nullptr},
        {"GetMakeErrorUnknown", false, 6000, 6002, std::string(4, '\0'), 4, 1, nullptr},
        {"GetSentShort", false, 7000, 7002, std::string(4, '\0'), 4, 3, nullptr},
        {"GetSent", false, 7000, 7002, std::string(8, '\x7f'), 8, 0, [](CZKNet4&, auto& out) { EXPECT_EQ(asInt64(out), 0); }},
        {"GetReceived", false, 7000, 7003, std::string(8, '\x7f'), 8, 0, [](CZKNet4&, auto& out) { EXPECT_EQ(asInt64(out), 0); }},
        {"GetReconnectStatus", false, 11000, 11002, std::string(4, '\0'), 4, 0, [](CZKNet4&, auto& out) { EXPECT_EQ(asInt(out), 3); }},
        {"GetReconnectStatusShort", false, 11000, 11002, std::string(3, '\0'), 3, 3, nullptr},
        {"GetCertValueShort", false, 12000, 12008, std::string(2, '\0'), 2, 3, nullptr},
        {"GetRealSslUnknown", false, 12000, 12020, std::string(4, '\0'), 4, 1, nullptr},
        {"GetOtherLevel", false, 13000, 13001, std::string(4, '\0'), 4, 1, nullptr},
    };
    // Every reconnect time, as int64 into its place.
    const int times[] = {9001, 9002, 9006, 9007, 9003, 9004, 9008, 9009, 9005, 9010, 9011};
    // times lists the ids in slot order, so times[index] goes to reconnectTimes[index]: 9006 is
    // third and lands in slot 2 as 10006. Only 8-byte values are taken; the 4-byte row above is
    // refused with 3 and keeps the viewer wait at its default of 120.
    for (int index = 0; index < 11; ++index) {
        const int id = times[index];
        v.push_back({"ReconnectTime", true, 9000, id, i64(1000 + id), 8, 0, [=](CZKNet4& s, auto&) {
                         EXPECT_EQ(opt(s).reconnectTimes[index], 1000 + id) << id;
                     }});
    }
    return v;
}

TEST(Pd45Options, Table)
{
    for (const OptionCase& c : optionCases()) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.level) + "/" + std::to_string(c.option));
        // A fresh session per row, so each row starts from the defaults, for example ipVersionMode
        // 4 and speedCheckTime 1000.
        CZKNet4 s;
        std::string buffer = c.value;
        // An empty value is passed as a null buffer, which is how the no-buffer rows arise. For
        // GetOpt, option 0 at level 1001 answers -12 for a wrong length or no buffer, and the
        // error level rejects a 2-byte buffer with 3. Buffers preset to 0x7f show that a reported
        // zero was really written.
        const int rc = c.set ? s.SetOpt(c.level, c.option, buffer.empty() ? nullptr : buffer.data(), c.length)
                             : s.GetOpt(c.level, c.option, buffer.empty() ? nullptr : buffer.data(), c.length);
        EXPECT_EQ(rc, c.result);
        if (c.check)
            c.check(s, buffer);
    }
}

// The verify flags and certificate facts the real-TLS transport leaves in
// the option record, as GetOpt reports them.
TEST(Pd45Options, TlsFactsFromTheOptionRecord)
{
    // Writes into the option record directly, in place of a transport, and reads the results back
    // through GetOpt level 12000.
    CZKNet4 s;
    _tagPD45Option& o = *s.optionRecord();
    auto get = [&](int id) {
        int32_t v = -1;
        EXPECT_EQ(s.GetOpt(12000, id, &v, 4), 0);
        return v;
    };
    // With bits 2 and 8 set, 12003 and 12005 report 1, while 12002 and 12004 report 0.
    o.verifyResult = 2 | 8;
    EXPECT_EQ(get(12002), 0);
    EXPECT_EQ(get(12003), 1);
    EXPECT_EQ(get(12004), 0);
    EXPECT_EQ(get(12005), 1);
    o.verifyResult = -10;   // no handshake result
    // The -10 of a missing handshake sets none of the four answers.
    for (int id = 12002; id <= 12005; ++id)
        EXPECT_EQ(get(id), 0) << id;
    // Certificate values map by offset from 12008: 12008 reads certValues[0] and 12019 reads
    // certValues[11].
    o.certValues[0] = 5;
    o.certValues[11] = 6;
    EXPECT_EQ(get(12008), 5);
    EXPECT_EQ(get(12019), 6);
    std::strcpy(o.certText1, "abcdef");
    char out[8];
    std::memset(out, '#', sizeof out);
    // Text is copied up to the given length. 8 bytes hold "abcdef" and its terminator; with 4,
    // only "abcd" is written, with no terminator, and the rest of the buffer is left as it was.
    ASSERT_EQ(s.GetOpt(12000, 12006, out, 8), 0);
    EXPECT_STREQ(out, "abcdef");
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(s.GetOpt(12000, 12006, out, 4), 0);
    EXPECT_EQ(std::string(out, 8), "abcd####");
    // 12007 without a buffer is refused with 3.
    EXPECT_EQ(s.GetOpt(12000, 12007, nullptr, 4), 3);
}

// ---------------------------------------------------------------- delegate

std::vector<std::pair<int, std::string>> events;
// Delegate callback that keeps every event. events is shared by the whole file, so the counts
// below assume nothing else has called it.
void record(int event, char* text) { events.emplace_back(event, text); }

TEST(Pd45Session, DelegateAndErrorNumber)
{
    // A null first argument with a callback installs the callback on the singleton that the
    // exported _zkinstance points to.
    SetDelegate(nullptr, record);
    ZKDelegate_c* d = ZKDelegate_c::GetInstance();
    EXPECT_EQ(_zkinstance, d);
    EXPECT_TRUE(d->Isallocated());
    EXPECT_EQ(std::string(d->Version()).rfind("ver 1.0 ", 0), 0u);
    // Call formats printf-style before handing over, so "%d" with 4 arrives as "4".
    d->Call(41, "%d", 4);
    const std::string longText(3000, 'x');
    d->Call(1000, "%s", longText.c_str());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(41, std::string("4")));
    // The 3000-character text arrives cut to 2047 characters.
    EXPECT_EQ(events[1].second.size(), 2047u);
    // Clearing the callback drops later calls instead of recording them.
    SetDelegate(nullptr, nullptr);
    d->Call(42, "dropped");
    EXPECT_EQ(events.size(), 2u);

    ErrorNumber plain, locked;
    // Switching to the synchronized mode twice is accepted, and both kinds store and return the
    // number alike.
    locked.SetSyncMode();
    locked.SetSyncMode();
    plain.set_error_number(700002);
    locked.set_error_number(700004);
    EXPECT_EQ(plain.get_error_number(), 700002);
    EXPECT_EQ(locked.get_error_number(), 700004);
}

TEST(Pd45Session, ConfigProfileReader)
{
    TempDir dir("pd45-ini");
    const auto file = (dir / "pd45.ini").string();
    // The file has a key before the first header, CRLF line ends and mixed case. Section and key
    // names match regardless of case, and the trailing carriage return is not part of the value.
    writeFile(file, "key=outside\n[Main]\nName=first\r\nother=2\n[Next]\nname=second\nCount=42\n");
    char out[16];
    // Returns the length copied: 5 for "first".
    EXPECT_EQ(CZKNet4::GetConfigProfileString("main", "NAME", "d", out, sizeof out, file.c_str()), 5);
    EXPECT_STREQ(out, "first");
    // A later header does not end the section: its keys are found too.
    CZKNet4::GetConfigProfileString("Main", "count", "d", out, sizeof out, file.c_str());
    EXPECT_STREQ(out, "42");
    CZKNet4::GetConfigProfileString("Next", "missing", "fallback", out, sizeof out, file.c_str());
    EXPECT_STREQ(out, "fallback");
    // A size of 4 keeps 3 characters and the terminator.
    CZKNet4::GetConfigProfileString("Main", "name", "d", out, 4, file.c_str());
    EXPECT_STREQ(out, "fir");
    // A missing file gives the default.
    CZKNet4::GetConfigProfileString("Main", "name", "none", out, sizeof out, (dir / "absent").c_str());
    EXPECT_STREQ(out, "none");
    // The integer reader parses the value, or returns the default when the key is absent.
    EXPECT_EQ(CZKNet4::GetConfigProfileInt("Main", "other", 7, file.c_str()), 2);
    EXPECT_EQ(CZKNet4::GetConfigProfileInt("Main", "absent", 7, file.c_str()), 7);
}

// ---------------------------------------------------------- pass-through

// A session net that only answers for its login record.
struct OwnerNet : CZKNetBase {
    // Every override answers 0 or does nothing, except the version of 2 and RunReConnect's -2;
    // only GetServerInfo supplies data.
    int ConnectToServer(tagRNOpt, _tagSERVERLOGINFO_EX, _tagNETWORKINFO_EX, int) override { return 0; }
    int GetConnectPath() override { return 0; }
    void SetConnectPath(int) override {}
    int GetConnectType() override { return 0; }
    int CloseSession(CLOSE_CALLER, bool) override { return 0; }
    int daemonwait() override { return 0; }
    int GetTunnelStatus() override { return 0; }
    int SetTunnelStatus(int) override { return 0; }
    int sendEndPacket() override { return 0; }
    void SetMsgHandle(void*, unsigned int) override {}
    int GetZKNetVersion(char*) override { return 2; }
    void SetConnectType(int) override {}
    void GetNetInfo(_tagNETWORKINFO_EX*) override {}
    // Zeroes the whole record first, so the GUID is the only non-empty field.
    void GetServerInfo(_tagSERVERLOGINFO_EX* out) override
    {
        *out = _tagSERVERLOGINFO_EX{};
        put(out->GUID, "{pass-through-guid}");
    }
    void CallCommTypeEvent() override {}
    void IncreaseThreadNumber(const char*) override {}
    void DecreaseThreadNumber2(const char*) override {}
    void ResetThreadHandle(void**, const char*) override {}
    void KillThread(void**, const char*) override {}
    int GetThreadNumber() override { return 0; }
    int GetListenPort() override { return 0; }
    int RunReConnect() override { return -2; }
};

TEST(Pd45ByPassNet, CommModeBits)
{
    // Each case holds a mode, a bit, what isCommMode returns, and the mode after unCommMode clears
    // the bit.
    struct Case {
        int mode;
        int bit;
        int is;
        int un;
    };
    // Bit 0 asks whether the mode is zero: mode 0 gives 1, mode 5 gives 0. Other bits are tested
    // and cleared. 5 with bit 1 answers 1 and becomes 4. 6 with bit 2 answers 1 and becomes 4. 4
    // with bit 2 answers 0 and stays 4. unCommMode returns the new mode, which commMode then
    // reports.
    for (const Case& c : {Case{0, 0, 1, 0}, Case{0, 1, 0, 0}, Case{0, 4, 0, 0}, Case{5, 0, 0, 5}, Case{5, 1, 1, 4},
                          Case{6, 2, 1, 4}, Case{4, 2, 0, 4}}) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.bit));
        CByPassNet net;
        net.SetCommMode(c.mode, nullptr);
        EXPECT_EQ(net.isCommMode(c.bit), c.is);
        EXPECT_EQ(net.unCommMode(c.bit), c.un);
        EXPECT_EQ(net.commMode(), c.un);
    }
    // The mode picks the transport: 2 gives plain TCP and 4 the real-TLS transport. 5 gives
    // CSSLNet, although it also has bit 4 set.
    CByPassNet lookalike, tls, plain;
    lookalike.SetCommMode(5, nullptr);
    tls.SetCommMode(4, nullptr);
    plain.SetCommMode(2, nullptr);
    EXPECT_NE(dynamic_cast<CSSLNet*>(lookalike.transport()), nullptr);
    EXPECT_NE(dynamic_cast<CRealSSLNet*>(tls.transport()), nullptr);
    EXPECT_NE(dynamic_cast<CTCPIPNet*>(plain.transport()), nullptr);
    // The global error object is the singleton instance.
    EXPECT_EQ(TalmError, TalmErrorNo::Getinstance());
}

TEST(Pd45ByPassNet, PlainPassThroughAndPeerClose)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    OwnerNet owner;
    _tagPacketTotalSize sizes;
    CByPassNet net;
    net.set_packet_total_size(&sizes);
    net.SetCommMode(0, nullptr);
    // Mode 0 uses the descriptor given to Init directly.
    net.Init(&owner, "OP", fds[0]);
    char hello[] = "through";
    // bypass_write returns 0 on success; bypass_read returns the byte count.
    ASSERT_EQ(CByPassNet::bypass_write(&net, hello, 7), 0);
    char buf[16] = {};
    ASSERT_EQ(read(fds[1], buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "through");
    ASSERT_EQ(write(fds[1], "back", 4), 4);
    EXPECT_EQ(CByPassNet::bypass_isreadable(&net, 1, 0), 1);
    EXPECT_EQ(CByPassNet::bypass_read(&net, buf, sizeof buf), 4);
    // The packet-size record counts the 7 bytes sent and the 4 received.
    EXPECT_EQ(sizes.sendSize, 7);
    EXPECT_EQ(sizes.recvSize, 4);
    close(fds[1]);
    // The peer's close reads as 0.
    EXPECT_EQ(CByPassNet::bypass_read(&net, buf, sizeof buf), 0);
    // The socket belongs to whoever established it: still open here.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    close(fds[0]);
}

// With bit 4 the pass-through net goes on with the TLS session another
// transport established; the descriptor handed to Init is not used.
TEST(Pd45ByPassNet, TakesOverAnEstablishedTlsSession)
{
    CRealSSLNet listener;
    const int port = freeTcpPort();
    ASSERT_EQ(listener.Listen(port, nullptr), 0);
    _tagPD45Option serverOption;
    CRealSSLNet server;
    std::atomic<int> serverResult{1};
    // The accept thread finishes the server handshake while the main thread connects; both must
    // run at once for Setfd and Connect to complete.
    std::thread accept([&] {
        const int fd = listener.Accept(0, 0);
        server.set_pd45option(&serverOption);
        server.set_server_mode();
        serverResult = server.Setfd(fd);
    });
    auto client = std::make_unique<CRealSSLNet>();
    char ip[] = "127.0.0.1";
    ASSERT_EQ(client->Connect("localhost", port, ip, 5, 0), 0);
    accept.join();
    ASSERT_EQ(serverResult.load(), 0);
    // Taken before the client transport is destroyed, so the descriptor can be closed at the end.
    const int fd = client->GetfdPtr();

    OwnerNet owner;
    CByPassNet net;
    // The established client is passed in, and its session is taken over.
    net.SetCommMode(4, client.get());
    net.Init(&owner, "NP", -1);
    client.reset();   // the source transport goes; the session stays

    // One MiB patterned by i*7, so lost or reordered bytes show in the compare. The write runs on
    // its own thread because the server has to read at the same time for it to finish.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::thread writer([&] { EXPECT_EQ(CByPassNet::bypass_write(&net, data.data(), static_cast<int>(data.size())), 0); });
    std::string got(data.size(), '\0');
    ASSERT_EQ(server.ReadExact(got.data(), static_cast<int>(got.size()), 10, 0), 0);
    writer.join();
    EXPECT_EQ(got, data);
    char back[] = "pong";
    ASSERT_EQ(server.Write(back, 4), 0);
    char buf[8] = {};
    EXPECT_EQ(CByPassNet::bypass_read(&net, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "pong");
    server.Close();
    listener.CloseAccept();
    // The descriptor is closed by hand here; neither the destroyed client nor the pass-through net
    // is shown closing it.
    close(fd);
}

} // namespace
