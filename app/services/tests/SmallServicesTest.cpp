// Base64, the stopwatch, localized text, bundle resources and rate texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "Base64.h"
#include "Clock.h"
#include "SystemManager.h"
#include "TextUtil.h"
#include "TestHarness.h"
#include "ZKFileManager.h"
#include "localizable.h"

namespace fs = std::filesystem;
using curalis::testing::TempDir;
using curalis::testing::writeFile;

// Plain inputs of 0 to 6 bytes cover every padding case: a length of 1 mod 3 gives "==", 2 mod 3
// gives "=", and 0 mod 3 gives no padding; the last entry is a five-byte UTF-8 string, which gets
// one "=".
TEST(Base64, EncodesTheStandardVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xC3\xA9t\xC3\xA9", "w6l0w6k="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::Base64Encoding(plain), encoded);
        EXPECT_EQ(Base64::Base64Decoding(encoded), plain);
    }
    // 0xFB 0xFF opens with the 6-bit groups 62 and 63, so the byte API is checked on '+' and '/';
    // then 0x3E leaves 2 bytes, so the output ends in "==".
    const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0x00, 0x3E};
    EXPECT_EQ(Base64::encode(bytes), "+/8APg==");
    EXPECT_EQ(Base64::decode("+/8APg=="), bytes);
}

// Base64Decoding is the text decoder: besides malformed input, it rejects a result that is not
// valid UTF-8.
TEST(Base64, DecodingIsStrict)
{
    const char* rejected[] = {
        "Zm9v\nYmFy",  // a line break
        "Zm9vYmFy\n",  // a trailing line break
        "Zm9v YmFy",   // a blank
        "Zm9",         // length not a multiple of four
        "Zm=v",        // padding inside
        "Zg===",       // too much padding
        "====",        // padding only
        "Zm9-",        // URL alphabet
        "/w==",        // decodes to 0xFF: not UTF-8 text
    };
    for (const char* text : rejected) {
        EXPECT_FALSE(Base64::Base64Decoding(text)) << text;
    }
    // The byte decoder takes the same input that the text decoder refused, since the UTF-8 rule
    // does not apply to bytes.
    EXPECT_TRUE(Base64::decode("/w=="));  // fine as bytes
}

// Each case gives the input, the output limit and the expected line: escapes replace breaks,
// controls and bad bytes, and a cut adds "...(N bytes)" with the input's full length.
TEST(TextForLog, OutsideTextIsOneLineOfBoundedLength)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string shown;
    };
    // Traced: "abcdefghi" plus a 3-byte character is 12 bytes, and with limit 10 the character
    // would be split, so the cut falls after 9; in "abcdefgh\n" the escape "\n" takes two output
    // characters, which would need 10 against a limit of 9, so it is dropped whole.
    const std::vector<Case> cases = {
        {"plain text and quotes stay", "joined \"room\" \\ 100%", 64, "joined \"room\" \\ 100%"},
        {"line breaks and tabs", "a\r\nb\tc", 64, "a\\r\\nb\\tc"},
        {"other controls and DEL", std::string("\x00\x1b[2J\x7f", 6), 64, "\\x00\\x1b[2J\\x7f"},
        {"C1 controls and separators", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9", 64, "a\\u0085b\\u2028c\\u2029"},
        {"other UTF-8 stays", "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80", 64, "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80"},
        {"bytes that are no UTF-8", "\xff\xC0\xAF", 64, "\\xff\\xc0\\xaf"},
        {"cut at the limit", std::string(100, 'x'), 10, std::string(10, 'x') + "...(100 bytes)"},
        {"never half a character", "abcdefghi\xED\x95\x9C", 10, "abcdefghi...(12 bytes)"},
        {"never half an escape", "abcdefgh\n", 9, "abcdefgh...(9 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curalis::text::forLogLine(c.text, c.limit), c.shown);
    }
}

// The lower bound follows from the 250 ms sleep; the 10 s upper bound only rules out a wrong unit
// or a value that was never measured.
TEST(Clock, StopwatchMeasuresElapsedMilliseconds)
{
    Clock clock;
    clock.startStopwatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    clock.stopStopwatch();
    EXPECT_GE(clock.processRunTimeToMilliseconds(), 250);
    EXPECT_LT(clock.processRunTimeToMilliseconds(), 10000);
    // The setter replaces the measured time, and the getter then returns that value as it was set.
    clock.setProcessRunTimeToMilliseconds(7);
    EXPECT_EQ(clock.processRunTimeToMilliseconds(), 7);
    EXPECT_TRUE(std::regex_match(Clock::returnRealTime(), std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(Clock::returnDateTime(), std::regex(R"(\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d)")));
}

// Sizes use a decimal MB and KB: 3,000,000 bytes over 1000 gives 3.0MB/s, over 4000 gives 750,000
// B/s, shown as 750.0KB/s; a time of zero or below gives the same text as 1000.
TEST(ZKFileManager, RateTexts)
{
    TempDir dir;
    const fs::path file = dir / "payload";
    // The comma expression creates the empty file first and then hands its path to resize_file,
    // which makes it 3,000,000 bytes long without writing the data.
    fs::resize_file((writeFile(file, ""), file), 3000000);
    struct Case {
        float time;
        const char* text;
    };
    const Case cases[] = {
        {1000, "   3.0MB/s"}, {2000, "   1.5MB/s"}, {4000, " 750.0KB/s"}, {0, "   3.0MB/s"}, {-5, "   3.0MB/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZKFileManager::checkFileSize(file.string(), c.time), c.text) << c.time;
    }
    // A missing file counts as size 0 and comes out as 0.0KB/s in the same 10-character field.
    EXPECT_EQ(ZKFileManager::checkFileSize((dir / "missing").string(), 1000), "   0.0KB/s");
    // Beyond 2 GiB the size must not wrap to a negative number (sparse file).
    const fs::path big = dir / "big";
    writeFile(big, "");
    // 3,000,000,000 is above 2^31, so a signed 32-bit size would wrap; the expected text has no
    // larger unit than MB.
    fs::resize_file(big, 3000000000ull);
    EXPECT_EQ(ZKFileManager::checkFileSize(big.string(), 1000), "3000.0MB/s");
}

TEST(ZKFileManager, LinesAreCutAtEveryBreakCharacter)
{
    // Each '\r' and each '\n' is a break of its own, so "\r\n" leaves an empty piece between a and
    // b.
    EXPECT_EQ(ZKFileManager::fileContentToArray("a\r\nb\nc"), (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_EQ(ZKFileManager::fileContentToArray(""), std::vector<std::string>{""});
    // A trailing break gives a trailing empty piece, and empty input gives one empty piece rather
    // than none.
    EXPECT_EQ(ZKFileManager::fileContentToArray("x\n"), (std::vector<std::string>{"x", ""}));
}

// A fixture bundle in a temporary folder, made the program's bundle for the
// duration of a test; what the test changed of the environment is put back.
class FixtureBundle : public ::testing::Test {
protected:
    TempDir bundle{"bundle"};
    // Records each variable's value before the test; nullopt stands for "was unset".
    std::map<std::string, std::optional<std::string>> saved;
    void save(const char* name)
    {
        const char* value = std::getenv(name);
        // Storing nullopt, not "", lets TearDown unset a variable that was unset before instead of
        // leaving it set but empty.
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    void SetUp() override
    {
        const fs::path res = bundle / "Resources";
        fs::create_directories(res / "en.lproj");
        fs::create_directories(res / "ja.lproj");
        // The development region en is what the French case falls back to, since there is no
        // fr.lproj.
        writeFile(res / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleName</key><string>Fixture</string>"
                  "<key>CFBundleExecutable</key><string>fixture</string>"
                  "<key>CFBundleDevelopmentRegion</key><string>en</string></dict></plist>\n");
        // The English table has a comment line and escaped quotes, which QUOTED expects to come
        // back as plain quotes.
        writeFile(res / "en.lproj" / "CuralisLocalizable.strings",
                  "/* menu */\n\"MMT_TOOLS\" = \"Tools\";\n\"QUOTED\" = \"say \\\"hi\\\"\";\n");
        writeFile(res / "ja.lproj" / "CuralisLocalizable.strings", "\"MMT_TOOLS\" = \"\\U30c4\\U30fc\\U30eb\";\n");
        // These bytes are not UTF-8 text, so readFile rejects this resource later on.
        writeFile(res / "kldreset.jpg", "\xFF\xD8\xFF");
        writeFile(res / "kldsvrex.plist", "text resource\n");
        // The language variables are saved too, because the localization test changes them.
        for (const char* name : {"CURALIS_BUNDLE_DIR", "XDG_CONFIG_HOME", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            save(name);
        ::setenv("CURALIS_BUNDLE_DIR", bundle.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (bundle / "config").c_str(), 1);
        // resetLocalizable is called after every environment change, here and before each lookup
        // below, so that localizable() works from the current values.
        resetLocalizable();
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        resetLocalizable();
    }
};

TEST_F(FixtureBundle, LocalizableFollowsTheLanguageAndFallsBackToTheKey)
{
    struct Case {
        const char* language;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "MMT_TOOLS", "Tools"},
        {"en_US.UTF-8", "QUOTED", "say \"hi\""},
        {"en_US.UTF-8", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        {"ja_JP.UTF-8", "MMT_TOOLS", "\xE3\x83\x84\xE3\x83\xBC\xE3\x83\xAB"},
        {"ja_JP.UTF-8", "QUOTED", "QUOTED"},  // the Japanese table lacks it: the key
        {"fr_FR.UTF-8", "MMT_TOOLS", "Tools"},  // no French: the development region
    };
    // Each case unsets LANGUAGE, LC_ALL and LC_MESSAGES, so LANG is the only language setting
    // left.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        ::unsetenv("LANGUAGE");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", c.language, 1);
        resetLocalizable();
        EXPECT_EQ(localizable(c.key), c.text);
    }
}

// The program's bundle is found once per process: the fixture bundle is
// the program's only in a process of its own.
TEST(ZKFileManager, ResourcesAreFoundByNameAndType)
{
    // Runs the disabled fixture test in a child process with a 60 s limit; the DISABLED_ prefix
    // keeps gtest from running it in this process.
    const auto run = curalis::testing::runTestInOwnProcess("FixtureBundle.DISABLED_ResourcesAreFoundByNameAndType", {},
                                                           std::chrono::seconds(60));
    EXPECT_TRUE(run.passed()) << run.output;
}

TEST_F(FixtureBundle, DISABLED_ResourcesAreFoundByNameAndType)
{
    ZKFileManager files;
    EXPECT_TRUE(files.checkFileExists("kldreset", "jpg"));
    EXPECT_FALSE(files.checkFileExists("kldreset", "png"));
    // A name that climbs out with ".." is not found, although the file it points at exists.
    EXPECT_FALSE(files.checkFileExists("../Resources/kldreset", "jpg"));
    EXPECT_EQ(files.readFile("kldsvrex", "plist"), "text resource\n");
    // error() is empty after a successful read and set after a failed one.
    EXPECT_TRUE(files.error().empty());
    EXPECT_FALSE(files.readFile("missing", "plist"));
    EXPECT_FALSE(files.error().empty());
    EXPECT_FALSE(files.readFile("kldreset", "jpg"));  // not UTF-8 text
    // The startup path is expected to be the fixture bundle's root folder.
    EXPECT_EQ(SystemManager::getStartupPathUTF8Format(), bundle.path().string());
}

// Builds a minimal bundle whose Info.plist names the executable "fixture" in bin; the script
// writes its own path to a marker file when it is started.
TEST(SystemManager, RunAppOnPathStartsTheBundlesProgram)
{
    TempDir app{"relaunch"};
    fs::create_directories(app / "bin");
    fs::create_directories(app / "Resources");
    writeFile(app / "Resources" / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>fixture</string></dict></plist>");
    const fs::path marker = app / "started";
    writeFile(app / "bin" / "fixture", "#!/bin/sh\necho \"$0\" > " + marker.string() + "\n");
    // The script must be executable for the launch to run it.
    fs::permissions(app / "bin" / "fixture", fs::perms(0755), fs::perm_options::replace);
    SystemManager::runAppOnPath(app.path().string());
    // The marker is polled for up to 10 s instead of being checked as soon as runAppOnPath
    // returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(marker));
    // A path with no bundle is expected to return quietly, with nothing started.
    SystemManager::runAppOnPath((app / "nowhere").string());  // no bundle there: ignored
}
