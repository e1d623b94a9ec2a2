// The library log, masking, the offered file log, and the error store/texts.
#include "ErrorCodes.h"
#include "Log.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Captured {
    std::vector<int> levels;
    std::vector<std::string> formats;
    std::vector<std::string> lines;
};

bool capture(void* user, int level, const char* format, ...)
{
    auto* c = static_cast<Captured*>(user);
    c->levels.push_back(level);
    c->formats.push_back(format);
    va_list args;
    va_start(args, format);
    char line[4096];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    c->lines.push_back(line);
    return true;
}

TEST(Pd45Log, SendBeforeAndAfterRegistration)
{
    LOG log;
    EXPECT_EQ(log.Send(LOG_INFO, "early %d", 1), -99);
    Captured got;
    log.SetLogFunction(capture, &got);
    log.SetHead("ZKNet45 NB - 1234:7");
    EXPECT_EQ(log.Send(LOG_ERROR, "value %d", 42), 0);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.levels[0], LOG_ERROR);
    EXPECT_EQ(got.formats[0], "%s");
    EXPECT_EQ(got.lines[0], "[ZKNet45 NB - 1234:7] - value 42");
    // Nulls mute the function but keep the mode.
    log.SetLogFunction(nullptr, nullptr);
    EXPECT_EQ(log.Send(LOG_INFO, "muted"), 0);
    EXPECT_EQ(got.lines.size(), 1u);
}

TEST(Pd45Log, LongLinesAreCut)
{
    LOG log;
    Captured got;
    log.SetLogFunction(capture, &got);
    log.SetHead(std::string(600, 'h').c_str());
    const std::string big(5000, 'x');
    log.Send(LOG_INFO, "%s", big.c_str());
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].substr(0, 1 + LOG::HeadMax), "[" + std::string(LOG::HeadMax, 'h'));
    EXPECT_EQ(got.lines[0].size(), 1u + LOG::HeadMax + 4 + (LOG::LineMax - 1));
}

TEST(Pd45Log, MaskingTable)
{
    struct Case {
        int type;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {1, "12345678", "1234****"}, {1, "1234567890", "1234******"}, {1, "abcdef", "ab****"},
        {1, "abc", "***"},           {1, "ab", "**"},                 {2, "user", "****"},
        {0, "user", "user"},         {3, "user", "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        BlankMessage::SetBlankType(c.type);
        char src[64];
        std::strcpy(src, c.in);
        char dst[64] = {};
        EXPECT_STREQ(BlankMessage::ChangeBlankToString(src, dst), c.out);
        EXPECT_STREQ(src, c.in);
    }
    BlankMessage::SetBlankType(1);
    char inPlace[] = "12345678";
    EXPECT_EQ(BlankMessage::ChangeBlankToString(inPlace, nullptr), inPlace);
    EXPECT_STREQ(inPlace, "1234****");
    std::string huge(2000, 'q');
    char out[2100];
    EXPECT_EQ(std::strlen(BlankMessage::ChangeBlankToHalfString(huge.data(), out)), 128u);
    BlankMessage::SetBlankType(0);
}

TEST(Pd45Log, AddressMasks)
{
    LOG log;
    char out[64];
    EXPECT_STREQ(log.ChangeBlankToIP("192.168.10.20", out), "192.168.x.x");
    EXPECT_STREQ(log.ChangeBlankToIP("host", out), "");
    EXPECT_STREQ(log.ChangeBlankToIPv6("fe80:1:2:3", out), "fe80:1:x:x");
    EXPECT_STREQ(log.ChangeBlankToIPv6("nosep", out), " ");
}

TEST(Pd45Log, ZKLogWritesDailyFileAndLevels)
{
    curalis::testing::TempDir dir("pd45-zklog");
    const std::string folder = (dir.path() / "a" / "b").string();
    ZKLog log("app", folder.c_str());
    EXPECT_EQ(log.setLogType(2, "X"), -1);
    EXPECT_EQ(log.setLogType(10, "X"), -1);
    EXPECT_EQ(log.setLogType(5, "FIVE "), 0);
    EXPECT_EQ(log.Log_(-1, "dropped"), -1);
    EXPECT_EQ(log.Log_(10, "dropped"), -1);
    ASSERT_EQ(log.Log_(5, "hello %d\n", 7), 0);
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "app-%d%02d%02d.log", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
    EXPECT_EQ(std::string(log.fileName()), folder + "/" + name);
    const auto text = curalis::testing::readFile(log.fileName());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->substr(9), "FIVE hello 7\n");
    EXPECT_EQ((*text)[2], ':');
}

// A level name of any length set through setLogType stays inside the
// buffers that AddStringHead and Log_ format it into.
TEST(Pd45Log, LongLevelNamesStayInsideTheirBuffers)
{
    struct Capture : IZKLog {
        std::string line;
        int Write(int, const char* text, bool) override
        {
            line = text;
            return 0;
        }
    } log;
    const std::string name(6000, 'N');
    ASSERT_EQ(log.setLogType(5, name.c_str()), 0);

    std::vector<char> head(8192, '#');
    const int written = log.AddStringHead(5, head.data());
    EXPECT_EQ(written, LOG::LineMax - 1);
    EXPECT_EQ(head[LOG::LineMax - 1], '\0');
    EXPECT_EQ(head[LOG::LineMax], '#');

    ASSERT_EQ(log.Log_(5, "after %s", "the name"), 0);
    // Time head, then the name cut to 512 characters, then the message.
    ASSERT_GT(log.line.size(), 9u);
    EXPECT_EQ(log.line.substr(9), std::string(512, 'N') + "after the name");
}

TEST(Pd45Log, DumpcodeAlignsThePartialLine)
{
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>('A' + i);
    char out[77 * 2 + 1];
    dumpcode(out, data, 20);
    const std::string text(out);
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string first = text.substr(0, newline), second = text.substr(newline + 1);
    EXPECT_EQ(first.find("ABCDEFGH IJKLMNOP"), second.find("QRST"));
    EXPECT_EQ(first.substr(0, 7), "0x0000 ");
    EXPECT_EQ(second.substr(0, 7), "0x0010 ");
}

TEST(Pd45Log, Crc32)
{
    unsigned long crc = 0;
    CCrc32Static::MemCrc32Win32("123456789", 9, crc);
    EXPECT_EQ(crc, 0xCBF43926UL);
}

TEST(Pd45Errors, ComposedValues)
{
    struct Case {
        int commMode;
        bool proxy;
        int ipVersion;
        int base;
    };
    const Case cases[] = {
        {1, true, 4, 3100},  {1, false, 4, 4100}, {1, false, 6, 4200}, {4, true, 6, 5200},
        {4, false, 4, 6100}, {5, false, 4, 4100}, {5, true, 6, 3200},  {0, true, 4, 100},
        {2, false, 6, 200},  {6, true, 4, 5100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RErrorCode::CalcRErrorCode(c.commMode, c.proxy, c.ipVersion), c.base)
            << c.commMode << " " << c.proxy << " " << c.ipVersion;

    RErrorCode* store = RErrorCode::GetInstance();
    EXPECT_EQ(store, RErrorCode::GetInstance());
    store->SetRErrorCode(4, true, 6, 23);
    EXPECT_EQ(store->GetRErrorCode(), 35223);
    store->SetRErrorCode(-5);
    EXPECT_EQ(store->GetRErrorCode(), 30005);
    store->SetRErrorCode(4);
    store->AddRErrorCode(4000);
    store->AddRErrorCode(0, false, 4);
    EXPECT_EQ(store->GetRErrorCode(), 34104);
}

TEST(Pd45Errors, TextsByFamily)
{
    TalmErrorNo* texts = TalmErrorNo::Getinstance();
    TalmErrorNo::DeleteInsance();
    // A pointer taken before the delete stays usable.
    EXPECT_STREQ(texts->GetReadError(-103), "DAZI Header Check Fail.");
    const std::string notFound = "Error Check Not Found.";
    using Getter = const char* (*)(int);
    const Getter getters[] = {TalmErrorNo::GetReadError,          TalmErrorNo::GetWriteError,
                              TalmErrorNo::GetServerConnectError, TalmErrorNo::GetP2PConnectError,
                              TalmErrorNo::GetListenError,        TalmErrorNo::GetDAZIAcceptError,
                              TalmErrorNo::GetDAZIHandShakeError, TalmErrorNo::GetMakeSessionError};
    for (Getter g : getters) {
        EXPECT_EQ(g(0), notFound);
        EXPECT_EQ(g(12345), notFound);
    }
    EXPECT_STREQ(TalmErrorNo::GetWriteError(-10), "Send(socket) fail. Network Status Check.");
    EXPECT_STREQ(TalmErrorNo::GetServerConnectError(-7000), "Talmoro-SSL HandShake Fail.");
    EXPECT_STREQ(TalmErrorNo::GetP2PConnectError(-5), "Connect fail - socket error return");
    EXPECT_STREQ(TalmErrorNo::GetDAZIAcceptError(-63), "DAZI HandShake Data Length Fail.");
    EXPECT_STREQ(TalmErrorNo::GetDAZIHandShakeError(-52), "Not DAZI HandShake Data.");
    EXPECT_STREQ(TalmErrorNo::GetMakeSessionError(-6), "Server Login Fail.");
    // Every look-alike handshake code of the connecting side has a text.
    for (int record = 1; record <= 7; ++record)
        for (int step = 1; step <= 4; ++step)
            EXPECT_NE(TalmErrorNo::GetDAZIHandShakeError(-(10 * record + step)), notFound) << record << step;
}

} // namespace
