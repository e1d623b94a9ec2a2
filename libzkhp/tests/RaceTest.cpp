// Connect races between instances in the test's own network namespace: both
// sides must end on the same connection, losers and failures must leave no
// descriptor behind.
#include "NetworkTest.h"
#include "StunFixture.h"
#include "TestHarness.h"
#include "TestListener.h"
#include "libzkhp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/wait.h>
#include <fstream>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <uv.h>

using namespace libzkhp;

namespace {
std::pair<std::string, int> endpoint(int fd, bool peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0)
        return {"", 0};
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return {text, ntohs(addr.sin_port)};
}

// A listening socket on the namespace's address.
struct Listener : zkhptest::Listener {
    Listener() : zkhptest::Listener(zkhptest::kHostAddress) {}
};

std::string peerText(const std::vector<std::pair<std::string, int>>& privates, const std::string& publicIp,
                     int publicPort, int mapping, bool isServer)
{
    discovery_info info;
    info.local_ip = privates;
    info.public_ip = publicIp;
    info.public_port = publicPort;
    info.mapping_type = mapping;
    info.error_set = publicIp.empty();
    Candidates set(info);
    set.SetServerEnabled(isServer);
    return set.Array();
}

// libuv opens a process-wide pair of descriptors with its first loop; counts
// of descriptors are taken after that.
class RaceTest : public zkhptest::NetworkTest {
protected:
    void SetUp() override
    {
        zkhptest::NetworkTest::SetUp();
        uv_loop_t loop;
        uv_loop_init(&loop);
        uv_loop_close(&loop);
    }
};
// Each side speaks as soon as its race returns, as a TLS client does: the
// leading side's bytes name the connection the other side keeps.
void speak(int fd, const char* what)
{
    if (fd >= 0)
        EXPECT_EQ(send(fd, what, 4, MSG_NOSIGNAL), 4);
}

// The 4 bytes the other side said.
std::string heard(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char buffer[4] = {0};
    if (poll(&p, 1, 2000) != 1 || recv(fd, buffer, sizeof buffer, MSG_WAITALL) != 4)
        return "";
    return std::string(buffer, 4);
}

// Races between two instances of this process, with the roles crossing
// from round to round: both sides must hold the two ends of one connection
// that carries data, and nothing may be left open afterwards.
void crossRaces(int rounds, size_t addresses)
{
    LibZkHp* a = CreateZkhp();
    LibZkHp* b = CreateZkhp();
    const int baseline = curalis::testing::openDescriptorCount();
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(a->Discovery(nullptr, 0));
        ASSERT_TRUE(b->Discovery(nullptr, 0));
        ASSERT_EQ(a->GetMyInfo()->local_ip.size(), addresses);
        // Alternate which side is the TLS server, and every third round let
        // the texts alone decide.
        a->GetMyInfo()->SetServerEnabled(round % 3 != 2 && round % 2 == 0);
        b->GetMyInfo()->SetServerEnabled(round % 3 != 2 && round % 2 == 1);
        std::string textA = a->GetMyInfo()->Array();
        std::string textB = b->GetMyInfo()->Array();
        int fdA = -1;
        int fdB = -1;
        std::thread sideB([&] {
            fdB = b->Connect(textA.data(), textA.size());
            speak(fdB, "pong");
        });
        // Side A takes the peer's text in each of the three forms.
        if (round % 3 == 0) {
            fdA = a->Connect(textB.data());
        } else if (round % 3 == 1) {
            Candidates peer(textB.data(), textB.size());
            fdA = a->Connect(peer);
        } else {
            fdA = a->Connect(textB.data(), textB.size());
        }
        speak(fdA, "ping");
        sideB.join();
        ASSERT_GE(fdA, 0) << "round " << round;
        ASSERT_GE(fdB, 0) << "round " << round;
        ASSERT_EQ(endpoint(fdA, false), endpoint(fdB, true)) << "round " << round;
        ASSERT_EQ(endpoint(fdA, true), endpoint(fdB, false)) << "round " << round;
        EXPECT_TRUE(a->IsConnected());
        // The connection carries data, and closing one end shows at the other.
        ASSERT_EQ(curalis::testing::openDescriptorCount(), baseline + 2);
        ASSERT_EQ(heard(fdB), "ping") << "round " << round;
        ASSERT_EQ(heard(fdA), "pong") << "round " << round;
        char buffer[8] = {0};
        pollfd p{fdB, POLLIN, 0};
        EXPECT_EQ(a->Disconnect(), 0);
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(recv(fdB, buffer, sizeof buffer, 0), 0);
        EXPECT_EQ(b->Disconnect(), 0);
        EXPECT_FALSE(a->IsConnected());
        EXPECT_EQ(a->GetMyInfo(), nullptr);
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
    DeleteZkhp(a);
    DeleteZkhp(b);
}

// Two addresses per side: each side listens on two and dials the peer's
// two, so four connections complete in every round.
class TwoAddressRaceTest : public RaceTest {
protected:
    void SetUp() override
    {
        const std::string error = curalis::testing::enterPrivateNetwork(
            {std::string(zkhptest::kHostAddress) + "/24", std::string(kSecondAddress) + "/24"});
        if (!error.empty())
            GTEST_SKIP() << "SKIPPED: " << error;
        uv_loop_t loop;
        uv_loop_init(&loop);
        uv_loop_close(&loop);
    }
    static constexpr const char* kSecondAddress = "198.51.100.2";
};
}  // namespace

TEST_F(RaceTest, CrossedRacesEndOnTheSameConnection)
{
    crossRaces(200, 1);
}

TEST_F(TwoAddressRaceTest, CrossedRacesWithTwoListenersPerSideEndOnTheSameConnection)
{
    crossRaces(100, 2);
}

namespace {
// A race whose other side the test plays as the leading one (the TLS
// client): the instance serves and dials the test's listener; the test
// accepts that connection, and may dial the instance's listener too.
class ScriptedLeader {
public:
    ScriptedLeader()
    {
        hp_ = CreateZkhp();
        if (!hp_->Discovery(nullptr, 0))
            return;
        hp_->GetMyInfo()->SetServerEnabled(true);
        listening_ = hp_->GetMyInfo()->local_ip.at(0);
        text_ = peerText({{zkhptest::kHostAddress, listener_.port}}, "", 0, NAT_TYPE_UNKNOWN, false);
        race_ = std::thread([this] { fd_ = hp_->Connect(text_.data(), text_.size()); });
    }
    ~ScriptedLeader()
    {
        finish();
        for (int fd : mine_)
            close(fd);
        DeleteZkhp(hp_);
    }
    // The connection the instance dialled to the test's listener, or -1.
    int accept()
    {
        pollfd p{listener_.fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -1;
        return keep(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    // A connection of the test's to the instance's listener, or -1.
    int dial()
    {
        const int fd = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(listening_.second));
        inet_pton(AF_INET, listening_.first.c_str(), &addr.sin_addr);
        return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
    }
    // Waits for the instance's race; its result.
    int finish()
    {
        if (race_.joinable())
            race_.join();
        return fd_;
    }
    LibZkHp* instance() { return hp_; }

private:
    int keep(int fd)
    {
        if (fd >= 0)
            mine_.push_back(fd);
        return fd;
    }
    LibZkHp* hp_ = nullptr;
    Listener listener_;
    std::pair<std::string, int> listening_;
    std::string text_;
    std::thread race_;
    int fd_ = -1;
    std::vector<int> mine_;
};

// The instance's race ends on the connection the leader spoke "helo" on.
void expectFollowed(ScriptedLeader& leader, int kept)
{
    const int fd = leader.finish();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(endpoint(fd, true), endpoint(kept, false));
    EXPECT_EQ(heard(fd), "helo");
}
}  // namespace

// A leading side on a loaded machine picks before it has seen every
// connection: here it keeps the one the other side dialled, while a dial of
// its own (the best-ranked connection of the two) completes too, to be
// closed later. The other side, holding both, keeps the connection the
// leader speaks on. (The dial comes first: made after the leader spoke, it
// could find the other side done and its listener closed.)
TEST_F(RaceTest, TheServingSideKeepsTheConnectionTheLeaderSpeaksOn)
{
    const int baseline = curalis::testing::openDescriptorCount();
    {
        ScriptedLeader leader;
        const int kept = leader.accept();
        ASSERT_GE(kept, 0);
        ASSERT_GE(leader.dial(), 0);
        speak(kept, "helo");
        expectFollowed(leader, kept);
        leader.instance()->Disconnect();
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
}

// The serving side waits 7 s after its first connection for the leader to
// speak (the leader's race may take its whole 3 s, its host a while more): a
// leader that speaks after 4 s is followed, one that never speaks gets -1
// and its connection closed.
TEST_F(RaceTest, TheServingSideWaitsSevenSecondsForTheLeaderToSpeak)
{
    const int baseline = curalis::testing::openDescriptorCount();
    for (bool speaks : {true, false}) {
        SCOPED_TRACE(speaks ? "speaks after 4 s" : "never speaks");
        ScriptedLeader leader;
        const int kept = leader.accept();
        ASSERT_GE(kept, 0);
        if (speaks) {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            speak(kept, "helo");
            expectFollowed(leader, kept);
        } else {
            EXPECT_EQ(leader.finish(), -1);
            EXPECT_FALSE(leader.instance()->IsConnected());
            pollfd p{kept, POLLIN, 0};
            char byte;
            EXPECT_TRUE(poll(&p, 1, 2000) == 1 && recv(kept, &byte, 1, 0) == 0) << "the connection was left open";
        }
        leader.instance()->Disconnect();
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
}

// Whoever reaches the serving side's listener during a race (here the
// leader, 150 times, silent) makes the process hold at most 32
// descriptors for it: later connections are closed as they come, the
// race's own dial is kept whenever it completes, and the race ends on the
// connection the leader speaks on. Before, every connection was held until
// the race ended (up to 10 s).
TEST_F(RaceTest, AFloodOfConnectionsHoldsAtMostThirtyTwoDescriptors)
{
    constexpr int kFlood = 150;
    const int baseline = curalis::testing::openDescriptorCount();
    {
        ScriptedLeader leader;
        const int kept = leader.accept();
        ASSERT_GE(kept, 0);
        const int before = curalis::testing::openDescriptorCount();
        for (int i = 0; i < kFlood; ++i)
            ASSERT_GE(leader.dial(), 0) << i;
        // Until the instance has taken (or closed) what came.
        int now = curalis::testing::openDescriptorCount();
        for (int steady = 0, i = 0; steady < 4 && i < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int count = curalis::testing::openDescriptorCount();
            steady = count == now ? steady + 1 : 0;
            now = count;
        }
        const int held = now - before - kFlood;
        RecordProperty("descriptors_held_for_the_flood", held);
        EXPECT_LE(held, 32) << "the race held a descriptor for every connection";
        speak(kept, "helo");
        expectFollowed(leader, kept);
        leader.instance()->Disconnect();
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
}

// Both sides also dial each other's public address from their STUN port
// (as two hosts behind one endpoint-independent NAT do), so a simultaneous
// open completes beside the private connections. Resets are dropped in this
// namespace, so that a direct dial that comes before the other side's is
// retried rather than refused and the two always meet.
TEST_F(RaceTest, SimultaneousOpenBesidePrivateConnectionsEndsOnTheSameConnection)
{
    const std::string nft = curalis::testing::findProgram("nft");
    if (nft.empty())
        GTEST_SKIP() << "SKIPPED: nft (nftables) is not installed";
    curalis::testing::TempDir rules("zkhp-race");
    curalis::testing::writeFile(rules / "rst.nft",
                                "table inet zkhprace {\n"
                                "  chain out { type filter hook output priority 0; tcp flags & rst == rst drop; }\n"
                                "}\n");
    curalis::testing::ChildProcess load({nft, "-f", (rules / "rst.nft").string()});
    auto status = load.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "nft rules failed";

    static std::atomic<int> directDials{0};
    RegisterZkhpLogCallback(
        [](const char*, int, ZKHP_LOG_LEVEL, const char* text, void*) {
            if (std::strstr(text, "TryConnect to") != nullptr)
                ++directDials;
        },
        libzkhp::ZKHP_LOG_VERBOSE, nullptr);
    curalis::testing::StunFixture stun("127.0.0.1", "127.0.0.2", 3478, 3479, curalis::testing::StunScript{});
    LibZkHp* a = CreateZkhp();
    LibZkHp* b = CreateZkhp();
    // What each side tells the other: its public address is the source of its
    // STUN connection, behind a NAT that maps endpoint-independently.
    auto published = [](LibZkHp* hp) {
        Candidates peer(*hp->GetMyInfo());
        peer.mapping_type = NAT_TYPE_EIM;
        peer.public_ip = peer.source_ip;
        peer.public_port = peer.source_port;
        return peer;
    };
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(a->Discovery("127.0.0.1", 3478));
        ASSERT_TRUE(b->Discovery("127.0.0.1", 3478));
        ASSERT_FALSE(a->GetMyInfo()->source_ip.empty());
        a->GetMyInfo()->SetServerEnabled(round % 2 == 0);
        b->GetMyInfo()->SetServerEnabled(round % 2 == 1);
        Candidates seenByB = published(a);
        Candidates seenByA = published(b);
        int fdA = -1;
        int fdB = -1;
        std::thread sideB([&] {
            fdB = b->Connect(seenByB);
            speak(fdB, "pong");
        });
        fdA = a->Connect(seenByA);
        speak(fdA, "ping");
        sideB.join();
        ASSERT_GE(fdA, 0) << "round " << round;
        ASSERT_GE(fdB, 0) << "round " << round;
        ASSERT_EQ(endpoint(fdA, false), endpoint(fdB, true)) << "round " << round;
        ASSERT_EQ(endpoint(fdA, true), endpoint(fdB, false)) << "round " << round;
        ASSERT_EQ(heard(fdB), "ping") << "round " << round;
        ASSERT_EQ(heard(fdA), "pong") << "round " << round;
        a->Disconnect();
        b->Disconnect();
    }
    RegisterZkhpLogCallback(nullptr, libzkhp::ZKHP_LOG_NONE, nullptr);
    // Both sides dialled the other's public address in every round.
    EXPECT_EQ(directDials.load(), 40);
    DeleteZkhp(a);
    DeleteZkhp(b);
}

TEST_F(RaceTest, NothingReachableGivesMinusOneAndNoStaleConnection)
{
    // Lines come from the race's threads too.
    static std::mutex filesLock;
    static std::vector<std::string> files;
    RegisterZkhpLogCallback(
        [](const char* file, int, ZKHP_LOG_LEVEL, const char*, void*) {
            std::lock_guard<std::mutex> guard(filesLock);
            files.push_back(file);
        },
        libzkhp::ZKHP_LOG_VERBOSE, nullptr);
    LibZkHp* hp = CreateZkhp();
    ASSERT_TRUE(hp->Discovery(nullptr, 0));
    const int baseline = curalis::testing::openDescriptorCount();
    int closedPort;
    {
        Listener gone;
        closedPort = gone.port;
    }
    std::string text = peerText({{zkhptest::kHostAddress, closedPort}}, "", 0, NAT_TYPE_UNKNOWN, true);
    EXPECT_EQ(hp->Connect(text.data(), text.size()), -1);
    EXPECT_FALSE(hp->IsConnected());
    EXPECT_TRUE(hp->IsConnectable());  // the candidates stay for another try
    RegisterZkhpLogCallback(nullptr, libzkhp::ZKHP_LOG_NONE, nullptr);
    // The race's lines name their source file without its folders.
    {
        std::lock_guard<std::mutex> guard(filesLock);
        EXPECT_NE(std::find(files.begin(), files.end(), "connector.cpp"), files.end());
        for (const auto& file : files)
            EXPECT_EQ(file.find('/'), std::string::npos) << file;
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
    // The next race finds what is there now, nothing of the last one.
    {
        Listener peer;
        text = peerText({{zkhptest::kHostAddress, peer.port}}, "", 0, NAT_TYPE_UNKNOWN, true);
        const int fd = hp->Connect(text.data(), text.size());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(endpoint(fd, true), std::make_pair(std::string(zkhptest::kHostAddress), peer.port));
        hp->Disconnect();
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
    DeleteZkhp(hp);
}

TEST_F(RaceTest, ADialThatMeetsItselfIsNoConnection)
{
    LibZkHp* hp = CreateZkhp();
    ASSERT_TRUE(hp->Discovery(nullptr, 0));
    const int baseline = curalis::testing::openDescriptorCount();
    int port;
    {
        Listener gone;
        port = gone.port;
    }
    // The peer's candidate is a port of our own address that nobody listens
    // on, and the namespace hands out only that port as a source: the dial
    // connects to itself, which is no connection to the peer.
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << port << " " << port << "\n";
        range.flush();
        if (!range)
            GTEST_SKIP() << "the namespace's source port range cannot be set";
    }
    std::string text = peerText({{zkhptest::kHostAddress, port}}, "", 0, NAT_TYPE_UNKNOWN, true);
    EXPECT_EQ(hp->Connect(text.data(), text.size()), -1);
    EXPECT_FALSE(hp->IsConnected());
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
    DeleteZkhp(hp);
}

namespace {
// Lines the library logged while one is alive; the race's threads log too.
class LogLines {
public:
    LogLines()
    {
        RegisterZkhpLogCallback(
            [](const char*, int, ZKHP_LOG_LEVEL, const char* text, void* user) {
                auto* self = static_cast<LogLines*>(user);
                std::lock_guard<std::mutex> guard(self->lock_);
                self->lines_.emplace_back(text);
            },
            libzkhp::ZKHP_LOG_VERBOSE, this);
    }
    ~LogLines() { RegisterZkhpLogCallback(nullptr, libzkhp::ZKHP_LOG_NONE, nullptr); }
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Whether a connection waits on the listener, not yet accepted.
bool pending(const zkhptest::Listener& listener)
{
    pollfd p{listener.fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
}  // namespace

TEST_F(RaceTest, PeerCandidatesAreCheckedBeforeDialling)
{
    LibZkHp* hp = CreateZkhp();
    ASSERT_TRUE(hp->Discovery(nullptr, 0));
    Candidates* mine = hp->GetMyInfo();
    ASSERT_NE(mine, nullptr);
    Listener peer;
    // 0.0.0.0 is dialled as this host, as is loopback: a listener on every
    // address of it would take such a connection as the peer's.
    zkhptest::Listener anyAddress("0.0.0.0");
    LogLines log;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> privates;
        const char* notDialled;  // an address no line of the race may name
    } cases[] = {
        {"our own listener", {mine->local_ip[0]}, nullptr},
        {"a name instead of an address", {{"localhost", peer.port}}, nullptr},
        {"port out of range", {{zkhptest::kHostAddress, peer.port + 65536}}, nullptr},
        {"this network", {{"0.0.0.0", anyAddress.port}}, "0.0.0.0:"},
        {"multicast", {{"224.0.0.1", anyAddress.port}}, "224.0.0.1:"},
        {"broadcast", {{"255.255.255.255", anyAddress.port}}, "255.255.255.255:"},
        {"reserved", {{"240.0.0.1", anyAddress.port}}, "240.0.0.1:"},
        {"loopback, not ours", {{"127.0.0.1", anyAddress.port}}, "127.0.0.1:"},
    };
    for (const Case& c : cases) {
        log.clear();
        std::string text = peerText(c.privates, "", 0, NAT_TYPE_UNKNOWN, true);
        EXPECT_EQ(hp->Connect(text.data(), text.size()), -1) << c.name;
        EXPECT_FALSE(pending(anyAddress)) << c.name;
        if (c.notDialled)
            EXPECT_EQ(log.count(c.notDialled), 0) << c.name;
    }
    DeleteZkhp(hp);
}

// A peer's text is limited in size and nesting before anything reads it:
// such a text is refused with a line and -1, without a race; one nested
// 70,000 levels deep once overflowed the stack. Brackets inside strings are
// no nesting.
TEST_F(RaceTest, PeerTextsTooLargeOrTooDeepAreRefusedUnread)
{
    LibZkHp* hp = CreateZkhp();
    ASSERT_TRUE(hp->Discovery(nullptr, 0));
    LogLines log;
    const std::string base = peerText({{zkhptest::kHostAddress, 1}}, "", 0, NAT_TYPE_UNKNOWN, true);
    auto withMember = [&base](const std::string& value) {
        return base.substr(0, base.size() - 1) + R"(,"zz":)" + value + "}";
    };
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"nested 70000 deep in 140 KB", withMember(nested(70000)), true},
        {"nested 17 deep", withMember(nested(16)), true},
        {"long string of 20000 bytes", withMember("\"" + std::string(20000, 'a') + "\""), true},
        {"nested 16 deep", withMember(nested(15)), false},
        {"brackets in strings", withMember(R"(["\"[[[[[[[[[[[[[[[[[[[[", "{{{{{{{{{{{{{{{{{{{{"])"), false},
    };
    for (const Case& c : cases) {
        log.clear();
        Candidates set(c.text.data(), c.text.size());
        EXPECT_EQ(set.local_ip.size(), c.refused ? 0u : 1u) << c.name;
        // What is kept and written again holds nothing of the extra member.
        EXPECT_EQ(std::string(set.Array()).find("zz"), std::string::npos) << c.name;
        EXPECT_EQ(log.count("candidate text refused"), c.refused ? 1 : 0) << c.name;
        if (c.refused) {
            EXPECT_EQ(hp->Connect(c.text.data(), c.text.size()), -1) << c.name;
            EXPECT_EQ(log.count("candidate text refused"), 2) << c.name;
            EXPECT_EQ(log.count("start trying to connect"), 0) << c.name << ": raced";
        }
    }
    DeleteZkhp(hp);
}

TEST_F(RaceTest, DirectConnectFromTheStunPortToAnEndpointIndependentPeer)
{
    curalis::testing::StunScript script;
    script.mapping = curalis::testing::StunScript::Mapping::Constant;
    script.refuseChange = true;
    curalis::testing::StunFixture stun("127.0.0.1", "127.0.0.2", 3478, 3479, script);
    LibZkHp* hp = CreateZkhp();
    ASSERT_TRUE(hp->Discovery("127.0.0.1", 3478));
    Candidates* mine = hp->GetMyInfo();
    ASSERT_EQ(mine->mapping_type, NAT_TYPE_EIM);
    const int sourcePort = mine->source_port;
    ASSERT_GT(sourcePort, 0);

    // The peer's public address is a listener; it has no private candidates.
    Listener peer;
    std::string text = peerText({}, zkhptest::kHostAddress, peer.port, NAT_TYPE_EIM, true);
    const int fd = hp->Connect(text.data(), text.size());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(endpoint(fd, false).second, sourcePort);
    hp->Disconnect();

    // A peer whose mapping is not endpoint-independent gets no direct dial,
    // and a refused direct dial never wins. Nor is a public address dialled
    // that no peer can have: this network (dialled as this host, where a
    // listener on every address takes it), multicast, broadcast, a loopback
    // address that is not one of ours.
    zkhptest::Listener anyAddress("0.0.0.0");
    LogLines log;
    ASSERT_TRUE(hp->Discovery("127.0.0.1", 3478));
    for (const std::string& t : {peerText({}, zkhptest::kHostAddress, peer.port, NAT_TYPE_APDM, true),
                                 peerText({}, zkhptest::kHostAddress, 1, NAT_TYPE_EIM, true),
                                 peerText({}, "0.0.0.0", anyAddress.port, NAT_TYPE_EIM, true),
                                 peerText({}, "224.0.0.1", anyAddress.port, NAT_TYPE_EIM, true),
                                 peerText({}, "255.255.255.255", anyAddress.port, NAT_TYPE_EIM, true),
                                 peerText({}, "127.0.0.1", anyAddress.port, NAT_TYPE_EIM, true)}) {
        log.clear();
        std::string copy = t;
        EXPECT_EQ(hp->Connect(copy.data(), copy.size()), -1) << t;
        EXPECT_FALSE(pending(anyAddress)) << t;
        if (t.find(zkhptest::kHostAddress) == std::string::npos)
            EXPECT_EQ(log.count("TryConnect to"), 0) << t;
    }
    DeleteZkhp(hp);
}

TEST_F(RaceTest, DiscoveryWithoutStunServer)
{
    LibZkHp* hp = CreateZkhp();
    EXPECT_TRUE(hp->Discovery(nullptr, 0));
    Candidates* mine = hp->GetMyInfo();
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->local_ip.size(), 1u);
    EXPECT_EQ(mine->local_ip[0].first, zkhptest::kHostAddress);
    EXPECT_EQ(mine->mapping_type, NAT_TYPE_UNKNOWN);
    EXPECT_EQ(mine->filtering_type, NAT_TYPE_UNKNOWN);
    EXPECT_TRUE(mine->error_set);
    // An unreachable server changes nothing of that.
    EXPECT_TRUE(hp->Discovery("127.0.0.1", 9));
    mine = hp->GetMyInfo();
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(mine->error_set);
    EXPECT_TRUE(mine->public_ip.empty());
    EXPECT_EQ(mine->local_ip.size(), 1u);
    EXPECT_EQ(hp->Disconnect(), 0);
    EXPECT_EQ(hp->GetMyInfo(), nullptr);
    DeleteZkhp(hp);
}
