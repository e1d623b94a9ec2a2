// The client object through the library's exported interface: error texts,
// the fresh client, configuration, the STUN list, and the results it gives
// while no path exists.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zknet_cl.h"

namespace {

// Each case gives a code, the size passed as the buffer length, the expected return and the
// expected buffer text. For example, code -1 at size 10 returns 10 but keeps only 9 characters
// plus a zero. The same code at size 11 holds all 10 characters.
TEST(StrErrorTest, Table)
{
    struct Case {
        int code;
        int size;
        int result;
        const char* text;  // what the buffer holds afterwards
    };
    // A result of -1 comes with an empty buffer. The cases expect it for the codes -4, 0 and 20,
    // and for code -7 with size 10, whose 19-character text is not cut down.
    const std::vector<Case> cases = {
        {-7, 64, 19, "NET - Not Connected"},
        {-4, 64, -1, ""},
        {-7, 10, -1, ""},
        {-1, 10, 10, "CL - Erro"},  // exactly size characters: cut like snprintf
        {-1, 11, 10, "CL - Error"},
        {-3, 64, 25, "CL - ZKNetCL working busy"},
        {-122, 64, 45, "CMD - Phase Space Sync Resp Member List Wrong"},
        {-2000, 64, 28, "CL - Voice Library Load Fail"},
        {0, 64, -1, ""},
        {20, 64, -1, ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The 'Z' fill makes any byte that strerror leaves unwritten show up in the text and
        // zero-fill checks below.
        std::memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(zknetcl_strerror(c.code, buf, c.size), c.result) << c.code << "/" << c.size;
        EXPECT_STREQ(buf, c.text) << c.code << "/" << c.size;
        // Every byte from the end of the expected text up to size must be zero, so the call clears
        // the rest of the given length, not just one terminator. Bytes at or past size are not
        // checked.
        for (int i = static_cast<int>(std::strlen(c.text)); i < c.size; ++i)
            ASSERT_EQ(buf[i], 0) << "byte " << i << " of " << c.code << "/" << c.size << " not zero-filled";
    }
    // With size 0 the call must return -1 and write nothing. The array has no terminator, hence
    // the explicit length of 4 when comparing.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(zknetcl_strerror(-7, untouched, 0), -1);
    EXPECT_EQ(std::string(untouched, 4), "abcd");

    // Every failure code has a text.
    for (int code : {-1, -2, -3, -5, -6, -7, -8, -10, -11, -12, -13, -22, -23, -24, -31, -41, -101, -111, -121, -122,
                     -131, -141, -151, -161, -1000, -2000}) {
        // Only a positive return is required here, not any particular text.
        char buf[64];
        EXPECT_GT(zknetcl_strerror(code, buf, sizeof(buf)), 0) << code;
    }
}

// One captured log record; the callback's file and line arguments are dropped.
struct LogLine {
    std::string tag;
    int level;
    std::string text;
};

// Shared by CaptureLog, Logged and SetUp; each access takes this lock so that recording and
// searching do not interleave.
std::mutex g_lines_mutex;
std::vector<LogLine> g_lines;

// Registered at verbose level in SetUp, so records of every level are kept for later searches.
void CaptureLog(const char* tag, const char*, int, ZKNETCL_LOG_LEVEL level, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.push_back(LogLine{tag, level, text});
}

// True only if a captured record has exactly this level and contains the fragment somewhere in its
// text. A matching text at another level does not count.
bool Logged(const std::string& fragment, int level)
{
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    for (const LogLine& l : g_lines)
        if (l.level == level && l.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

// SetUp clears the captured lines, registers the capture callback and only then creates the
// client, so the creation messages are captured. TearDown deletes the client before resetting the
// callback to none at info level.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            g_lines.clear();
        }
        RegisterLogCallback(CaptureLog, ZKNETCL_LOG_VERBOSE, nullptr);
        client = NewZKNetCL();
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override
    {
        DeleteZKNetCL(client);
        RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);
    }
    ZKNetCL* client = nullptr;
};

// A client that never joined is not alive, counts as disjoined, reports QoS level 1 and protocol
// version 2, and has no STUN servers and an empty phase-space id.
TEST_F(ClientTest, FreshClient)
{
    EXPECT_STREQ(ZKNetCL::Version(), "2.3.0.15");
    EXPECT_FALSE(client->IsAlive());
    EXPECT_FALSE(client->IsP2PEstablished());
    EXPECT_TRUE(client->IsDisjoinOrIng());
    EXPECT_EQ(client->GetConnectionType(), 0);
    EXPECT_EQ(client->QosLevel(), 1);
    EXPECT_EQ(client->InstantTag(), 0u);
    EXPECT_EQ(client->ConnectionCount(), 0);
    EXPECT_EQ(client->ProtocolVersion(), 2);
    EXPECT_TRUE(client->GetStunServers().empty());
    EXPECT_STREQ(client->PhaseSpaceID(), "");
    // These records come from NewZKNetCL in SetUp, which is why the callback is registered before
    // the client is created.
    EXPECT_TRUE(Logged("ZKNetCL version 2.3.0.15", ZKNETCL_LOG_INFO));
    EXPECT_TRUE(Logged("Create ZKNet [", ZKNETCL_LOG_INFO));
}

TEST_F(ClientTest, EveryWriteAnswersNotConnectedWithoutAPath)
{
    char data[4] = {1, 2, 3, 4};
    unsigned tags[] = {5, 7};
    struct Case {
        const char* line;
        int result;
    };
    // Each write runs while the case list is built, so every result exists before the log is
    // searched. Each write must return the not-connected code and log its own warning line.
    const std::vector<Case> cases = {
        {"WriteText failed, ZKNETCL_ERROR_NOT_CONNECTED", client->WriteText(1, "hi", 0, 1000, tags, 2)},
        {"WriteBinary failed, ZKNETCL_ERROR_NOT_CONNECTED", client->WriteBinary(1, data, 4, 0, 1000, nullptr, 0)},
        {"WriteVideo failed, ZKNETCL_ERROR_NOT_CONNECTED", client->WriteVideo(1, data, 4, 0, 1000, nullptr, 0)},
        {"WriteVideoDropable failed, ZKNETCL_ERROR_NOT_CONNECTED",
         client->WriteVideoDropable(1, data, 4, 0, 1000, nullptr, 0)},
        {"WriteAudio failed, ZKNETCL_ERROR_NOT_CONNECTED", client->WriteAudio(1, data, 4, 0, 1000, nullptr, 0)},
        {"WriteAudioDropable failed, ZKNETCL_ERROR_NOT_CONNECTED",
         client->WriteAudioDropable(1, data, 4, 0, 1000, nullptr, 0)},
        {"MagicWrite failed, there is no connection", client->MagicWrite(data, 4, 1000)},
        {"SetEnableAudioCodec failed, ZKNETCL_ERROR_NOT_CONNECTED", client->SetEnableAudioCodec(true, 16, 8000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, ZKNETCL_ERROR_NOT_CONNECTED) << c.line;
        EXPECT_TRUE(Logged(c.line, ZKNETCL_LOG_WARN)) << c.line;
    }
    // Switching the codec off returns 0 even without a path; only switching it on reports
    // not-connected.
    EXPECT_EQ(client->SetEnableAudioCodec(false, 16, 8000), 0);
    char out[8];
    int out_len = 0;
    // DecodeData reports failure as false rather than as a code, but logs the same kind of
    // warning.
    EXPECT_FALSE(client->DecodeData(1, data, 4, out, &out_len));
    EXPECT_TRUE(Logged("DecodeData failed, ZKNETCL_ERROR_NOT_CONNECTED", ZKNETCL_LOG_WARN));
}

// A refused connect: Join fails and leaves the error controller as it was
// (only time-outs, unknown hosts and socket failures set it), while the
// exception callback hears the TLS library's code.
TEST_F(ClientTest, JoinToARefusedPortFailsAndDisjoinFindsNothing)
{
    // Disjoin on a client that never joined returns not-connected and logs at info level rather
    // than as a warning.
    EXPECT_EQ(client->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), ZKNETCL_ERROR_NOT_CONNECTED);
    EXPECT_TRUE(Logged("Already disconnected.", ZKNETCL_LOG_INFO));

    // Join to port 1 on the loopback address returns -1. The phase-space id, identifier and
    // behaviour passed in stay readable afterwards.
    EXPECT_EQ(client->Join("127.0.0.1", "1", "room", 0, "me", "viewer", false, 500), -1);
    EXPECT_TRUE(client->IsDisjoinOrIng());
    EXPECT_FALSE(client->IsAlive());
    EXPECT_STREQ(client->PhaseSpaceID(), "room");
    EXPECT_STREQ(client->IndentifierID(), "me");
    EXPECT_STREQ(client->BehaviorType(), "viewer");
    // The server address and the absence of STUN servers are logged before the connection attempt.
    EXPECT_TRUE(Logged("\tserver : 127.0.0.1:1\n", ZKNETCL_LOG_INFO));
    EXPECT_TRUE(Logged("STUN Server was not set", ZKNETCL_LOG_INFO));
    EXPECT_EQ(client->GetLastError(), 0);
    EXPECT_TRUE(Logged("Failed, try to connect 127.0.0.1:1 [-69]", ZKNETCL_LOG_ERROR));
    // After the failed Join, an immediate Disjoin still finds no connection.
    EXPECT_EQ(client->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, true), ZKNETCL_ERROR_NOT_CONNECTED);
}

// GetVersion copies the 8 characters of the version with no terminator and returns 8, so the ninth
// byte keeps its 'Z'. Size 7, one short, gives -1.
TEST_F(ClientTest, VersionCopy)
{
    char buf[9];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(client->GetVersion(buf, 8), 8);
    EXPECT_EQ(std::string(buf, 9), "2.3.0.15Z");  // no terminating zero
    EXPECT_EQ(client->GetVersion(buf, 7), -1);
}

TEST_F(ClientTest, StunServerList)
{
    // "a:3478" with port 0 takes 3478 from the text, and "b" with neither a port nor digits is
    // dropped. "c" keeps 19302 from the array, and the null host is skipped despite port 5. "d:
    // 12x" yields 12. That leaves three entries.
    const char* hosts[] = {"a:3478", "b", "c", nullptr, "d: 12x"};
    int ports[] = {0, 0, 19302, 5, 0};
    client->SetStunServers(hosts, ports, 5);
    auto list = client->GetStunServers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].host, "a");
    EXPECT_EQ(list[0].port, 3478);
    EXPECT_EQ(list[1].host, "c");
    EXPECT_EQ(list[1].port, 19302);
    EXPECT_EQ(list[2].host, "d");
    EXPECT_EQ(list[2].port, 12);

    // A null ports array is accepted, and a colon with nothing after it gives port 0.
    const char* empty_port[] = {"a:"};
    client->SetStunServers(empty_port, nullptr, 1);
    ASSERT_EQ(client->GetStunServers().size(), 1u);
    EXPECT_EQ(client->GetStunServers()[0].port, 0);

    // "a:x" throws invalid_argument after the list has already been replaced by the entries parsed
    // before it. That leaves only first:1; "after:2" is never reached.
    const char* bad[] = {"first:1", "a:x", "after:2"};
    EXPECT_THROW(client->SetStunServers(bad, nullptr, 3), std::invalid_argument);
    ASSERT_EQ(client->GetStunServers().size(), 1u);
    EXPECT_EQ(client->GetStunServers()[0].host, "first");
    EXPECT_TRUE(Logged("SetStunServers error, Please check STUN address and number of STUNS parameter [",
                       ZKNETCL_LOG_WARN));
    // A port beyond the int range throws out_of_range.
    const char* huge[] = {"a:99999999999"};
    EXPECT_THROW(client->SetStunServers(huge, nullptr, 1), std::out_of_range);

    // Calls that leave the list as it is.
    client->SetStunServer("one", 1);
    // A null hosts array, a count of 0 and a null single host all leave the list set by
    // SetStunServer("one", 1).
    client->SetStunServers(nullptr, nullptr, 3);
    client->SetStunServers(hosts, ports, 0);
    client->SetStunServer(nullptr, 9);
    ASSERT_EQ(client->GetStunServers().size(), 1u);
    EXPECT_EQ(client->GetStunServers()[0].host, "one");

    // The Join result is not checked here; only the logged STUN line host:port matters.
    client->Join("127.0.0.1", "1", "r", 0, "i", "b", false, 100);
    EXPECT_TRUE(Logged("[STUN Server] \nSTUN one:1\n", ZKNETCL_LOG_INFO));
}

// The count never goes below zero: decrementing 0 stays 0 and setting -5 stores 0. Setting 9 and
// then decrementing gives 8.
TEST_F(ClientTest, MemberCountNeverBelowZero)
{
    EXPECT_EQ(client->MemberCount(), 0);
    EXPECT_EQ(client->DecreaseMemberCount(), 0);
    EXPECT_EQ(client->IncreaseMemberCount(), 1);
    EXPECT_EQ(client->IncreaseMemberCount(), 2);
    client->SetMemberCount(-5);
    EXPECT_EQ(client->MemberCount(), 0);
    client->SetMemberCount(9);
    EXPECT_EQ(client->DecreaseMemberCount(), 8);
}

TEST_F(ClientTest, ErrorTexts)
{
    char buf[64];
    std::memset(buf, 'Z', sizeof(buf));
    // The return is the text length, 33, and no terminator is written, so byte 33 stays 'Z'. With
    // size 10 the call returns 0 and logs both lengths. An unknown code also returns 0 and leaves
    // the buffer untouched.
    EXPECT_EQ(client->GetLastErrorStr(36185, buf, 64), 33);
    EXPECT_EQ(std::string(buf, 34), "authentication denied from serverZ");
    EXPECT_EQ(client->GetLastErrorStr(36185, buf, 10), 0);
    EXPECT_TRUE(Logged("[GetLastErrorStr] Error buffer is too small 33/10", ZKNETCL_LOG_WARN));
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(client->GetLastErrorStr(12345, buf, 64), 0);
    EXPECT_EQ(buf[0], 'Z');

    // A null buffer or a size of 4097 gives -1.
    EXPECT_EQ(client->StrError(-7, buf, 64), 19);
    EXPECT_STREQ(buf, "NET - Not Connected");
    EXPECT_EQ(client->StrError(-7, nullptr, 64), -1);
    EXPECT_EQ(client->StrError(-7, buf, 4097), -1);
    // Other codes are the TLS library's (here: the peer's close notification).
    int length = client->StrError(-0x7880, buf, 64);
    EXPECT_GT(length, 0);
    EXPECT_EQ(length, static_cast<int>(std::strlen(buf)));
    EXPECT_NE(std::string(buf).find("SSL"), std::string::npos) << buf;
}

// GetTimeStamp reads an 8-byte stamp in host byte order and advances the cursor by 8. GetAudioData
// then moves the cursor 4 bytes further and returns that position, 12 bytes from the record start.
TEST_F(ClientTest, RecordedAudioFrameFields)
{
    char frame[16] = {};
    int64_t stamp = 0x0102030405060708;
    std::memcpy(frame, &stamp, 8);
    char* cursor = frame;
    EXPECT_EQ(client->GetTimeStamp(&cursor), stamp);
    EXPECT_EQ(cursor, frame + 8);
    EXPECT_EQ(client->GetAudioData(&cursor), frame + 12);
    EXPECT_EQ(cursor, frame + 12);
    // No cursor, or one at no record: nothing is read, the cursor stays.
    char* none = nullptr;
    EXPECT_EQ(client->GetTimeStamp(nullptr), 0);
    EXPECT_EQ(client->GetAudioData(nullptr), nullptr);
    EXPECT_EQ(client->GetTimeStamp(&none), 0);
    EXPECT_EQ(client->GetAudioData(&none), nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(ClientLifecycleTest, ExtendedSizesAndDeletion)
{
    // Deleting a null client must return without effect.
    DeleteZKNetCL(nullptr);
    // Sizes the fragmenting writer cannot use fall back to the defaults; the
    // client is still usable.
    for (auto sizes : std::vector<std::pair<int, int>>{{8192, 1 << 20}, {0, 0}, {70000, -1}}) {
        // Every pair, the unusable ones included, must give a client whose write still answers
        // not-connected.
        ZKNetCL* client = NewZKNetCLEx(sizes.first, sizes.second);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->WriteText(0, "x", 0, 10, nullptr, 0), ZKNETCL_ERROR_NOT_CONNECTED);
        DeleteZKNetCL(client);
    }
}

}  // namespace
