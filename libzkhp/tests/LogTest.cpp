// The library's log: thresholds, registration, file base names, the cut at
// 1023 characters and the console sink's line.
#include "utils/zkhp_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace libzkhp;

namespace {
// One record the collect callback saw, with the file and text copied into owned strings so the
// checks never read the library's pointers after the call has returned.
struct Line {
    std::string file;
    int line;
    ZKHP_LOG_LEVEL level;
    std::string text;
    void* user;
};

// A function-local static, because collect is passed as a plain function pointer and cannot
// capture anything; it is shared by every test, so SetUp and each case loop clear it first.
std::vector<Line>& lines()
{
    static std::vector<Line> l;
    return l;
}

// Matches ZkhpLogCallback and appends on every call, keeping the user pointer exactly as it was
// registered so a test can compare it with what it passed.
void collect(const char* file, int line, ZKHP_LOG_LEVEL level, const char* text, void* user)
{
    lines().push_back(Line{file, line, level, text, user});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { lines().clear(); }
    // Puts back the console sink at INFO, the state the console test expects, so a collect
    // callback with a low threshold never outlives its test.
    void TearDown() override { RegisterLogCallback(zkhp_plog, ZKHP_LOG_INFO, nullptr); }
};
}  // namespace

TEST_F(LogTest, ConsoleSinkWritesInfoAndDropsDebugByDefault)
{
    ::testing::internal::CaptureStdout();
    ZKHP_LOG(ZKHP_LOG_INFO, "visible %d", 42);
    // Below the default INFO threshold, so nothing of it may appear in the captured output.
    ZKHP_LOG(ZKHP_LOG_DEBUG, "hidden %d", 7);
    ZKHP_LOG(ZKHP_LOG_ERROR, "failure %s", "here");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INFO "), std::string::npos) << out;
    EXPECT_NE(out.find("visible 42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("failure here\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // One record per line: date, time with milliseconds, severity, thread, sink.
    int year, month, day, hour, minute, second, ms;
    // sscanf must fill all seven fields from the start of the output, so the first record has to
    // begin with the date and the time in milliseconds.
    ASSERT_EQ(std::sscanf(out.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &year, &month, &day, &hour, &minute,
                          &second, &ms), 7) << out;
    EXPECT_NE(out.find("[zkhp_plog@"), std::string::npos) << out;
}

TEST_F(LogTest, ThresholdsAndNullCallback)
{
    // The threshold as a host passes it, also outside the levels: below 0
    // it passes every line, above 5 none.
    struct Case {
        ZkhpLogCallback callback;
        int threshold;
        size_t expected;  // lines out of one line per level 1..4
    } cases[] = {
        {collect, ZKHP_LOG_VERBOSE, 4},
        {collect, ZKHP_LOG_INFO, 3},
        {collect, ZKHP_LOG_ERROR, 1},
        {collect, ZKHP_LOG_NONE, 0},
        {nullptr, ZKHP_LOG_VERBOSE, 0},
        {collect, -1, 4},
        {collect, 9, 0},
        {collect, 1000, 0},
    };
    for (const Case& c : cases) {
        lines().clear();
        // The int is cast without a range check, so values such as -1 or 1000 reach the library
        // exactly as a host could pass them.
        RegisterLogCallback(c.callback, static_cast<ZKHP_LOG_LEVEL>(c.threshold), nullptr);
        // Four lines, one per level 1..4; for example a threshold of ERROR lets only level 4
        // through, which is 1 line.
        for (int level = ZKHP_LOG_DEBUG; level <= ZKHP_LOG_ERROR; ++level)
            ZKHP_LOG(static_cast<ZKHP_LOG_LEVEL>(level), "line %d", level);
        EXPECT_EQ(lines().size(), c.expected) << "threshold " << c.threshold;
    }
}

TEST_F(LogTest, CallbackGetsBaseNameLineLevelTextAndUserValue)
{
    // Only its address matters; it checks that the user value comes back unchanged.
    int marker = 0;
    RegisterLogCallback(collect, ZKHP_LOG_VERBOSE, &marker);
    // A full path given directly; the callback must receive only the part after the last slash.
    ZKHPLog("/some/where/connector.cpp", 321, ZKHP_LOG_WARN, "value %s", "x");
    // A name without folders stays as it is; DEBUG passes because the threshold is VERBOSE.
    ZKHPLog("plain.cpp", 5, ZKHP_LOG_DEBUG, "%s", "y");
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0].file, "connector.cpp");
    EXPECT_EQ(lines()[0].line, 321);
    EXPECT_EQ(lines()[0].level, ZKHP_LOG_WARN);
    EXPECT_EQ(lines()[0].text, "value x");
    EXPECT_EQ(lines()[0].user, &marker);
    EXPECT_EQ(lines()[1].file, "plain.cpp");
}

TEST_F(LogTest, LongTextIsCutTo1023Characters)
{
    RegisterLogCallback(collect, ZKHP_LOG_VERBOSE, nullptr);
    const std::string longText(3000, 'a');
    ZKHP_LOG(ZKHP_LOG_INFO, "%s", longText.c_str());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].text, std::string(1023, 'a'));
}
