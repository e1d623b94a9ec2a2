/*
 * Checks how INIManager parses a file into a table of sections holding key-value pairs, how its
 * getters fall back to defaults, and how the DataFileReader line reader underneath behaves. Each
 * test writes a file into a temporary folder and calls loadINI before any getter. The
 * parameterized cases pin down the parser's rules one at a time: trimming, section names, comment
 * lines, splitting on '=', replacement of keys and sections, and the conditions that end a load
 * early.
 */
#include "DataFileReader.h"
#include "INIManager.h"
#include "TestHarness.h"

#include <climits>
#include <gtest/gtest.h>
#include <ostream>

using curalis::testing::TempDir;
using curalis::testing::writeFile;

namespace {

// One parser case holds the file text, whether loadINI returns true, and the whole table expected
// afterwards, which is checked even when the load fails.
struct IniCase {
    const char* name;
    const char* text;
    bool loads;
    INIManager::Table expected;
};

// Failure output names the case, not a dump of its bytes.
void PrintTo(const IniCase& c, std::ostream* out)
{
    *out << c.name;
}

class IniTable : public ::testing::TestWithParam<IniCase> {};

// ErrorData holds text exactly when the load failed, in every listed case.
TEST_P(IniTable, LoadsIntoSections) {
    const IniCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "update.ini", c.text);
    INIManager ini((dir / "update.ini").string());
    EXPECT_EQ(ini.loadINI(), c.loads);
    EXPECT_EQ(ini.getAllData(), c.expected);
    EXPECT_EQ(ini.ErrorData().has_value(), !c.loads);
}

// Worked cases: "[Fi]les]" becomes Files because every bracket is removed. "a=b=c" keeps only "b",
// dropping the text after the second '='. At "flag" the load stops, so a stays but b and [T] never
// appear. The invalid UTF-8 line ends reading while loadINI still returns true, so c is missing.
// The last lambda turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniTable,
    ::testing::Values(
        IniCase{"CommentSkipped", "[Files]\nFILE0 = a.zip\n; note\n", true, {{"Files", {{"FILE0", "a.zip"}}}}},
        IniCase{"BlanksInSectionLine", "[ Files ]\nk=v\n", true, {{"Files", {{"k", "v"}}}}},
        IniCase{"BracketsAnywhereRemoved", "[Fi]les]\nk=v\n", true, {{"Files", {{"k", "v"}}}}},
        IniCase{"SecondSectionReplacesFirst", "[A]\nx=1\n[B]\nz=3\n[A]\ny=2\n", true,
                {{"A", {{"y", "2"}}}, {"B", {{"z", "3"}}}}},
        IniCase{"LastLineWithoutLineFeed", "[S]\na=1\nlast=v", true, {{"S", {{"a", "1"}, {"last", "v"}}}}},
        IniCase{"CrLfEndings", "[S]\r\na = 1 \r\n\r\nb=2\r\n", true, {{"S", {{"a", "1"}, {"b", "2"}}}}},
        IniCase{"EqualsSplitting", "[S]\na=b=c\nempty=\n=b\n", true,
                {{"S", {{"a", "b"}, {"empty", ""}, {"", "b"}}}}},
        IniCase{"LaterSemicolonIsNoComment", "[S]\nk=v;x\n", true, {{"S", {{"k", "v;x"}}}}},
        IniCase{"LaterKeyReplaces", "[S]\nk=1\nk=2\n", true, {{"S", {{"k", "2"}}}}},
        IniCase{"KeysBeforeFirstSectionIgnored", "k=v\n[S]\na=1\n", true, {{"S", {{"a", "1"}}}}},
        IniCase{"LineWithoutEqualsStopsLoad", "[S]\na=1\nflag\nb=2\n[T]\nc=3\n", false, {{"S", {{"a", "1"}}}}},
        IniCase{"InvalidUtf8EndsReadingQuietly", "[S]\na=1\nb=\xC3\x28\nc=3\n", true, {{"S", {{"a", "1"}}}}},
        IniCase{"EmptyFile", "", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file fails without error text, unlike a parse failure, and leaves the table empty.
TEST(INIManager, MissingFileFailsWithoutErrorText) {
    TempDir dir;
    INIManager ini((dir / "absent.ini").string());
    EXPECT_FALSE(ini.loadINI());
    EXPECT_FALSE(ini.ErrorData().has_value());
    EXPECT_TRUE(ini.getAllData().empty());
}

// A second load starts outside any section: leading keys of the new file
// are not filed under the last section of the previous one.
TEST(INIManager, SectionDoesNotCarryOverToNextLoad) {
    TempDir dir;
    const auto path = dir / "a.ini";
    writeFile(path, "[A]\nx=1\n");
    // Tables from successive loads accumulate: section A from the first load stays, and y, which
    // comes before any section in the new file, is dropped.
    INIManager ini(path.string());
    ASSERT_TRUE(ini.loadINI());
    writeFile(path, "y=2\n[B]\nz=3\n");
    ASSERT_TRUE(ini.loadINI());
    EXPECT_EQ(ini.getAllData(), (INIManager::Table{{"A", {{"x", "1"}}}, {"B", {{"z", "3"}}}}));
}

TEST(INIManager, OverlongLineFailsClearly) {
    TempDir dir;
    const auto path = dir / "big.ini";
    writeFile(path, "[S]\na=1\nk=" + std::string(10 * 1024 * 1024, 'x') + "\nb=2\n");
    INIManager ini(path.string());
    EXPECT_FALSE(ini.loadINI());
    ASSERT_TRUE(ini.ErrorData().has_value());
    EXPECT_NE(ini.ErrorData()->find("line 3"), std::string::npos) << *ini.ErrorData();
    EXPECT_NE(ini.ErrorData()->find("longer than"), std::string::npos) << *ini.ErrorData();
    EXPECT_EQ(ini.getAllData(), (INIManager::Table{{"S", {{"a", "1"}}}}));
}

class IniGetters : public ::testing::Test {
protected:
    void SetUp() override {
        // The values are chosen to hit parser edges: leading digits, signs, numbers out of the
        // 32-bit range, the exact limits, and empty or letter-only text.
        writeFile(dir_ / "g.ini",
                  "[V]\nmixed=12abc\nword=abc\nneg= -42\nplus=+7\nbig=99999999999\nsmall=-99999999999\n"
                  "max=2147483647\nmin=-2147483648\nover=2147483648\n"
                  "yes=yes\nTrue=True\none=1\nlead=0007\nt=t\nsigned=+3\n"
                  "no=no\nzero=0\nempty=\nnegzero=-0\nx=x\n");
        ASSERT_TRUE(ini_.loadINI());
    }
    TempDir dir_;
    INIManager ini_{(dir_ / "g.ini").string()};
};

// Worked: "12abc" reads 12, " -42" skips the blank, and both 99999999999 and 2147483648 clamp to
// INT32_MAX. "abc" and an empty value give 0, not the default; only a missing key or section gives
// the default.
TEST_F(IniGetters, IntTakesLeadingNumberAndSaturates) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"mixed", 12},       {"word", 0},          {"neg", -42},       {"plus", 7},
        {"big", INT32_MAX},  {"small", INT32_MIN}, {"max", INT32_MAX}, {"min", INT32_MIN},
        {"over", INT32_MAX}, {"empty", 0},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(ini_.getIntForKey(key, "V", -5), expected) << key;
    EXPECT_EQ(ini_.getIntForKey("missing", "V", -5), -5);
    EXPECT_EQ(ini_.getIntForKey("mixed", "NoSection", 77), 77);
}

// True for a leading 't', 'T' or 'y', or for a nonzero number such as "0007" or "+3". False for
// "no", "0", "-0", an empty value and "x".
TEST_F(IniGetters, BoolReadsLeadingLetterOrNumber) {
    for (const char* key : {"yes", "True", "one", "lead", "t", "signed"})
        EXPECT_TRUE(ini_.getBoolForKey(key, "V", false)) << key;
    for (const char* key : {"no", "zero", "empty", "negzero", "x"})
        EXPECT_FALSE(ini_.getBoolForKey(key, "V", true)) << key;
    EXPECT_TRUE(ini_.getBoolForKey("missing", "V", true));
    EXPECT_FALSE(ini_.getBoolForKey("yes", "NoSection", false));
}

TEST_F(IniGetters, StringAndSectionLookups) {
    EXPECT_EQ(ini_.getStringForKey("word", "V", "d"), "abc");
    EXPECT_EQ(ini_.getStringForKey("empty", "V", "d"), "");
    EXPECT_EQ(ini_.getStringForKey("missing", "V", "d"), "d");
    EXPECT_EQ(ini_.getDataForKey("missing", "V"), std::nullopt);
    EXPECT_EQ(ini_.getDataForSection("Nope"), std::nullopt);
    ASSERT_TRUE(ini_.getDataForSection("V").has_value());
    EXPECT_EQ(ini_.getDataForSection("V")->at("plus"), "+7");
    // getAllData hands out the table itself.
    ini_.getAllData()["V"]["added"] = "1";
    // The lookup sees the entry written through getAllData without any reload.
    EXPECT_EQ(ini_.getDataForKey("added", "V"), "1");
}

// readLine keeps each line's line feed and returns the last line without one. After that it gives
// nullopt, and a missing file gives a null reader instead of an empty one.
TEST(DataFileReader, LinesAcrossChunkBoundaries) {
    TempDir dir;
    // Line lengths around the 10-byte chunk: 9, 10, 11 and 21 bytes with the
    // line feed, then a last line without one.
    const std::string lines[] = {"12345678\n", "123456789\n", "1234567890\n", "12345678901234567890\n", "end"};
    std::string all;
    for (const auto& l : lines) all += l;
    writeFile(dir / "f.txt", all);
    auto reader = DataFileReader::initWithFilePath((dir / "f.txt").string());
    ASSERT_TRUE(reader);
    for (const auto& l : lines) EXPECT_EQ(reader->readLine(), l);
    EXPECT_EQ(reader->readLine(), std::nullopt);
    EXPECT_EQ(DataFileReader::initWithFilePath((dir / "missing").string()), nullptr);
}

TEST(DataFileReader, TrimsAndStopsAtInvalidUtf8) {
    TempDir dir;
    writeFile(dir / "f.txt", " \t a b \r\n\xC2\xA0x\xE3\x80\x80\n\xED\xA0\x80\nafter\n");
    auto reader = DataFileReader::initWithFilePath((dir / "f.txt").string());
    ASSERT_TRUE(reader);
    // Blanks, tabs and the carriage return are trimmed at both ends, while the blank inside the
    // line stays.
    EXPECT_EQ(reader->readTrimmedLine(), "a b");
    EXPECT_EQ(reader->readTrimmedLine(), "x");               // Unicode spaces trimmed
    // Reading stops at the first invalid line, so "after" is never returned. lineTooLong stays
    // false because the stop was not caused by length.
    EXPECT_EQ(reader->readTrimmedLine(), std::nullopt);      // encoded surrogate
    EXPECT_FALSE(reader->lineTooLong());
}

TEST(DataFileReader, DelimiterSearch) {
    // rangeOfData_dd returns the offset and length of the first delimiter, or nullopt when the
    // data is empty or has no delimiter; "ab\ncd\n" gives (2, 1).
    EXPECT_EQ(rangeOfData_dd("", "\n"), std::nullopt);
    EXPECT_EQ(rangeOfData_dd("abc", "\n"), std::nullopt);
    EXPECT_EQ(rangeOfData_dd("ab\ncd\n", "\n"), std::make_pair(std::size_t{2}, std::size_t{1}));
}

}  // namespace
