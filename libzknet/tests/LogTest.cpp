// The library log: thresholds, base names, the line cut, the libzkhp relay,
// and the error controller's descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_controller.h"
#include "log.h"

namespace {

// Checks the library log by registering Capture as the callback, which copies each delivered line
// into a static vector that SetUp empties before every fixture test. It covers which levels pass a
// threshold, how the id prefix and base file name shape a line, how long text is cut, how a null
// callback makes the log silent, and how lines relayed from zkhplog_cb arrive. TearDown registers
// a null callback so no later test writes into the vector. A last test checks that ErrCtrl is a
// single instance that maps each known code to a fixed description and records the last code set.
struct Line {
    std::string tag;
    std::string file;
    int line;
    int level;
    std::string text;
    void* user;
};

std::vector<Line>& Captured()
{
    static std::vector<Line> lines;
    return lines;
}

// Copies the tag, file and text into std::string so the captured line outlives the pointers passed
// to the call.
void Capture(const char* tag, const char* file, int line, ZKNETCL_LOG_LEVEL level, const char* text, void* user)
{
    Captured().push_back(Line{tag, file, line, level, text, user});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { Captured().clear(); }
    // Unregisters Capture so lines from later tests are dropped instead of captured.
    void TearDown() override { RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr); }
};

TEST_F(LogTest, ThresholdDecidesWhichLevelsPass)
{
    struct Case {
        ZKNETCL_LOG_LEVEL threshold;
        std::vector<int> delivered;
    };
    // A line passes when its level is at or above the threshold. With INFO, levels 2 to 4 arrive;
    // with VERBOSE, levels 1 to 4; with ERROR, only 4; with NONE, nothing arrives.
    for (const Case& c : std::vector<Case>{{ZKNETCL_LOG_INFO, {2, 3, 4}},
                                           {ZKNETCL_LOG_VERBOSE, {1, 2, 3, 4}},
                                           {ZKNETCL_LOG_ERROR, {4}},
                                           {ZKNETCL_LOG_NONE, {}}}) {
        Captured().clear();
        RegisterLogCallback(Capture, c.threshold, nullptr);
        for (int level = 1; level <= 4; ++level)
            ZKNetLog(1, "x.cpp", 1, static_cast<ZKNETCL_LOG_LEVEL>(level), ZKNETCL_LOG_TAG, "level %d", level);
        std::vector<int> levels;
        for (const Line& l : Captured())
            levels.push_back(l.level);
        EXPECT_EQ(levels, c.delivered) << "threshold " << c.threshold;
    }
}

TEST_F(LogTest, LineShape)
{
    int user = 0;
    RegisterLogCallback(Capture, ZKNETCL_LOG_INFO, &user);
    // The id 0x1234ABCDEF is cut to its low 32 bits and shown as lowercase hex, "[34abcdef]". The
    // leading directories are stripped from the path.
    ZKNetLog(0x1234ABCDEFul, "/src/libzknet/zknet_cl.cpp", 42, ZKNETCL_LOG_WARN, ZKNETCL_LOG_TAG, "value %s=%d", "a", 7);
    // A file name without a directory passes through unchanged.
    ZKNetLog(0x10, "plain.cpp", 3, ZKNETCL_LOG_INFO, ZKNETCL_LOG_TAG, "x");
    ASSERT_EQ(Captured().size(), 2u);
    const Line& l = Captured()[0];
    EXPECT_EQ(l.tag, "zknetcl_lib");
    EXPECT_EQ(l.file, "zknet_cl.cpp");
    EXPECT_EQ(l.line, 42);
    EXPECT_EQ(l.level, 3);
    EXPECT_EQ(l.text, "[34abcdef] value a=7");  // the id's low 32 bits
    EXPECT_EQ(l.user, &user);
    EXPECT_EQ(Captured()[1].file, "plain.cpp");
}

TEST_F(LogTest, LongMessagesAreCutToFit)
{
    RegisterLogCallback(Capture, ZKNETCL_LOG_INFO, nullptr);
    std::string long_text(3000, 'm');
    ZKNetLog(0xab, "f.cpp", 1, ZKNETCL_LOG_INFO, ZKNETCL_LOG_TAG, "%s", long_text.c_str());
    ASSERT_EQ(Captured().size(), 1u);
    // 3000 characters are cut to 1279 characters in all: the 5-character "[ab] " prefix plus 1274
    // 'm' characters.
    EXPECT_EQ(Captured()[0].text.size(), 1279u);
    EXPECT_EQ(Captured()[0].text.substr(0, 6), "[ab] m");
}

TEST_F(LogTest, NoCallbackAndNullCallbackAreSilent)
{
    RegisterLogCallback(Capture, ZKNETCL_LOG_VERBOSE, nullptr);
    // Registering null replaces the earlier callback, so both ZKNetLog and the zkhplog_cb relay
    // drop their lines.
    RegisterLogCallback(nullptr, ZKNETCL_LOG_VERBOSE, nullptr);
    ZKNetLog(1, "f.cpp", 1, ZKNETCL_LOG_ERROR, ZKNETCL_LOG_TAG, "dropped");
    zkhplog_cb("z.cpp", 1, 4, "dropped too", nullptr);
    EXPECT_TRUE(Captured().empty());
}

TEST_F(LogTest, HolePunchingLinesArriveAsInfoWithTheirOwnTag)
{
    int user = 0;
    // The threshold is ERROR, yet the relayed level-4 line still arrives, tagged "zkhp" and
    // lowered to level 2, with file, line and text kept as given.
    RegisterLogCallback(Capture, ZKNETCL_LOG_ERROR, &user);
    zkhplog_cb("stun_client.cpp", 88, 4, "no answer", &user);
    ASSERT_EQ(Captured().size(), 1u);
    EXPECT_EQ(Captured()[0].tag, "zkhp");
    EXPECT_EQ(Captured()[0].level, 2);
    EXPECT_EQ(Captured()[0].file, "stun_client.cpp");
    EXPECT_EQ(Captured()[0].line, 88);
    EXPECT_EQ(Captured()[0].text, "no answer");
    EXPECT_EQ(Captured()[0].user, &user);
}

TEST(ErrorControllerTest, CodesAndDescriptions)
{
    ErrCtrl* ctrl = ErrCtrl::GetInstance();
    // GetInstance must return the same object each time.
    EXPECT_EQ(ctrl, ErrCtrl::GetInstance());
    struct Case {
        UserErrCode code;
        const char* text;
    };
    // An unknown code such as 12345 and ZKNET_NO_ERROR both give an empty description. SetError
    // still records them, as GetLastError shows.
    for (const Case& c : std::vector<Case>{{ZKNET_ERR_SOCKET_OPEN, "failed to open socket"},
                                           {ZKNET_ERR_RESOLVE_HOST, "failed to get ip from host name"},
                                           {ZKNET_ERR_CONNECT, "failed to connect to server"},
                                           {ZKNET_ERR_SOCKET_WRITE, "failed to write to socket"},
                                           {ZKNET_ERR_SOCKET_READ, "failed to read from socket"},
                                           {ZKNET_ERR_INVALID_DATA, "invalid data received"},
                                           {ZKNET_ERR_TLS_CONFIG, "failed to configure TLS"},
                                           {ZKNET_ERR_TLS_HANDSHAKE, "failed to handshake TLS"},
                                           {ZKNET_ERR_AUTH_DENIED, "authentication denied from server"},
                                           {ZKNET_ERR_NO_RESPONSE, "no response from server"},
                                           {static_cast<UserErrCode>(12345), ""},
                                           {ZKNET_NO_ERROR, ""}}) {
        EXPECT_EQ(ctrl->GetErrorStr(c.code), c.text) << c.code;
        ctrl->SetError(c.code);
        EXPECT_EQ(ctrl->GetLastError(), c.code);
    }
    // Clears the shared instance so other tests do not see the last code set here.
    ctrl->SetError(ZKNET_NO_ERROR);
}

}  // namespace
