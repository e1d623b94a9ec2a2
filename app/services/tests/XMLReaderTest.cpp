/*
 * Drives both XML readers through one table of inputs and compares the flattened result each
 * builds after loadXmlWithParent. The expected Table has two shapes. Loaded without a parent, its
 * top level maps an element name to its Leaves. When the parent matches, the top level maps keys
 * straight to text. Further tests cover lookups after a load, reading from a file path, strict
 * option flags, inputs that cannot be repaired, documents with type declarations, and size and
 * depth limits. Every failure is read back through ErrorData.
 */
#include "TestHarness.h"
#include "XMLManager.h"
#include "XMLParser.h"

#include "LoopbackListener.h"

#include <gtest/gtest.h>
#include <ostream>

using curalis::testing::TempDir;
using curalis::testing::writeFile;
using Leaves = XMLFlattener::Leaves;
using Table = XMLFlattener::Table;

namespace {

// One table row: parent goes unchanged to loadXmlWithParent, loads is its expected return, and
// expected is what getAllData must equal afterwards, empty when the load fails.
struct XmlCase {
    const char* name;
    const char* xml;
    std::optional<std::string> parent;
    bool loads;
    Table expected;
};

// Failure output names the case, not a dump of its bytes.
void PrintTo(const XmlCase& c, std::ostream* out)
{
    *out << c.name;
}

class XmlTable : public ::testing::TestWithParam<XmlCase> {};

// Both reader names run every case: they are one design.
TEST_P(XmlTable, FlattensLikeBothReaders) {
    const XmlCase& c = GetParam();
    auto manager = XMLManager::initWithXMLString(c.xml);
    // NoParent keeps R as a key holding Leaves, while MatchingParent with parent R puts DATA and
    // RESULT at the top level as plain strings.
    EXPECT_EQ(manager.loadXmlWithParent(c.parent), c.loads);
    EXPECT_EQ(manager.getAllData(), c.expected);
    // Checked for every row, so even OtherParent, which returns false, must record no error; the
    // streamed dereference runs only when the expectation fails.
    EXPECT_FALSE(manager.ErrorData().has_value()) << *manager.ErrorData();
    auto parser = XMLParser::initWithXMLData(c.xml);
    EXPECT_EQ(parser.loadXmlWithParent(c.parent), c.loads);
    EXPECT_EQ(parser.getAllData(), c.expected);
}

// Same elements as the CompactSingleChildIsLeaf input, with line breaks and spaces between them.
// The default load keeps that white space, so A is not taken as a leaf and its B is reported
// instead. StrictOptionsRefuseWhatRepairAccepts shows the compact result returning when white
// space is not kept.
const char* kIndented = "<R>\n  <A>\n    <B>1</B>\n  </A>\n  <C>2</C>\n</R>\n";

// A blank parent acts like none, and a parent naming no element fails with an empty table.
// Prefixes are dropped, so R matches p:R. A repeated key under one parent takes the later value,
// and nested leaves like X's A and Z are gathered under R. Comments add nothing, and the default
// load repairs mismatched end tags.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTable,
    ::testing::Values(
        XmlCase{"NoParent", "<R><DATA>x</DATA><RESULT>0</RESULT></R>", std::nullopt, true,
                {{"R", Leaves{{"DATA", "x"}, {"RESULT", "0"}}}}},
        XmlCase{"BlankParent", "<R><DATA>x</DATA><RESULT>0</RESULT></R>", " \t", true,
                {{"R", Leaves{{"DATA", "x"}, {"RESULT", "0"}}}}},
        XmlCase{"MatchingParent", "<R><DATA>x</DATA><RESULT>0</RESULT></R>", "R", true,
                {{"DATA", std::string("x")}, {"RESULT", std::string("0")}}},
        XmlCase{"OtherParent", "<R><DATA>x</DATA><RESULT>0</RESULT></R>", "Q", false, {}},
        XmlCase{"CompactSingleChildIsLeaf", "<R><A><B>1</B></A><C>2</C></R>", std::nullopt, true,
                {{"R", Leaves{{"A", "1"}, {"C", "2"}}}}},
        XmlCase{"IndentedDescends", kIndented, std::nullopt, true, {{"R", Leaves{{"B", "1"}, {"C", "2"}}}}},
        XmlCase{"EmptyElementAndCData", "<R><E/><D><![CDATA[a<b]]></D></R>", std::nullopt, true,
                {{"R", Leaves{{"E", ""}, {"D", "a<b"}}}}},
        XmlCase{"LocalNamesWithoutPrefix", "<p:R xmlns:p='urn:x'><p:A>1</p:A><p:B>2</p:B></p:R>", "R", true,
                {{"A", std::string("1")}, {"B", std::string("2")}}},
        XmlCase{"LaterEntryReplaces", "<R><A>1</A><X><A>2</A><Z/></X></R>", std::nullopt, true,
                {{"R", Leaves{{"A", "2"}, {"Z", ""}}}}},
        XmlCase{"CommentsAddNothing", "<!--c--><R><!--x--><A>1</A></R>", std::nullopt, true,
                {{"R", Leaves{{"A", "1"}}}}},
        XmlCase{"RepairedMismatchedTags", "<R><A>1</B><C>2</R>", std::nullopt, true,
                {{"R", Leaves{{"A", "1"}, {"C", "2"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Loaded without a parent, lookups must name R, because the top level holds tables rather than
// strings.
TEST(XMLReader, Lookups) {
    auto xml = XMLManager::initWithXMLString("<R><DATA>x</DATA><RESULT>0</RESULT></R>");
    ASSERT_TRUE(xml.loadXmlWithParent(std::nullopt));
    EXPECT_EQ(xml.getDataForKey("DATA", std::string("R")), "x");
    EXPECT_EQ(xml.getDataForKey("DATA", std::nullopt), std::nullopt);  // top level holds tables
    EXPECT_EQ(xml.getDataForKey("NOPE", std::string("R")), std::nullopt);
    // Values come back in the order of the requested keys, and missing keys are left out, so three
    // keys give two values.
    EXPECT_EQ(xml.getDataForKeyArray({"RESULT", "NOPE", "DATA"}, std::string("R")),
              (std::vector<std::string>{"0", "x"}));
    EXPECT_EQ(xml.getDataForParent("R"), (Leaves{{"DATA", "x"}, {"RESULT", "0"}}));
    EXPECT_EQ(xml.getDataForParent("Q"), std::nullopt);

    // The same object loads again; now keys are found with no parent and with a blank one, as in
    // the BlankParent row.
    ASSERT_TRUE(xml.loadXmlWithParent(std::string("R")));
    EXPECT_EQ(xml.getDataForKey("RESULT", std::nullopt), "0");
    EXPECT_EQ(xml.getDataForKey("RESULT", std::string("  ")), "0");
}

TEST(XMLReader, FileSource) {
    TempDir dir;
    // A missing file makes the load return false, and ErrorData names the full path after a fixed
    // prefix.
    auto missing = XMLParser::initWithFilePath((dir / "none.xml").string());
    EXPECT_FALSE(missing.loadXmlWithParent(std::nullopt));
    EXPECT_EQ(missing.ErrorData(), "Not found data file: " + (dir / "none.xml").string());

    writeFile(dir / "a.xml", "<R><A>1</A></R>");
    auto xml = XMLParser::initWithFilePath((dir / "a.xml").string());
    ASSERT_TRUE(xml.loadXmlWithParent(std::nullopt));
    // The bytes are kept: a later load does not read the file again.
    std::filesystem::remove(dir / "a.xml");
    EXPECT_TRUE(xml.loadXmlWithParent(std::string("R")));
    EXPECT_EQ(xml.getDataForKey("A", std::nullopt), "1");
}

TEST(XMLReader, StrictOptionsRefuseWhatRepairAccepts) {
    auto xml = XMLParser::initWithXMLString("<R><A>1</B><C>2</R>");
    // The flags combine with |; without kOptionRepair the mismatched-tag input accepted by the
    // default load fails with an error recorded.
    EXPECT_FALSE(xml.loadXMLWithOption(XMLFlattener::kOptionKeepCDATA | XMLFlattener::kOptionKeepWhitespace,
                                       std::nullopt));
    ASSERT_TRUE(xml.ErrorData().has_value());
    // Without kept white space the indented form flattens like the compact one.
    auto indented = XMLParser::initWithXMLString(kIndented);
    ASSERT_TRUE(indented.loadXMLWithOption(XMLFlattener::kOptionRepair, std::nullopt));
    EXPECT_EQ(indented.getDataForParent("R"), (Leaves{{"A", "1"}, {"C", "2"}}));
}

// Inputs that must fail with the parser's description and leave the table empty.
TEST(XMLReader, UnrepairableInputFailsWithText) {
    const std::string inputs[] = {"garbage", "", "   ", "<!-- only a comment -->", "\x01\x02",
                                  // UCS-4 by its first bytes, then bytes that do not convert
                                  std::string("\0\0\0<\xff\xff\xff\xff", 8)};
    for (const auto& text : inputs) {
        auto xml = XMLManager::initWithXMLData(text);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(xml.loadXmlWithParent(std::nullopt)) << text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // reported, not printed
        ASSERT_TRUE(xml.ErrorData().has_value()) << text;
        EXPECT_FALSE(xml.ErrorData()->empty());
        // No partial table survives a failed load.
        EXPECT_TRUE(xml.getAllData().empty());
    }
}

// Five documents, each carrying a DOCTYPE: nested entity expansion, external entities by file path
// and by URL, an external DTD, and a parameter entity. All must be refused with one fixed message,
// and the loopback listener must never be contacted.
TEST(XMLReader, HostileDocumentsAreRefusedAndFetchNothing) {
    TempDir dir;
    writeFile(dir / "secret.txt", "TOPSECRET");
    LoopbackListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>";
    laughs += "<!ENTITY lol1 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>";
    // Each lolN for N from 2 to 9 is ten references to lol(N-1), so lol9 would expand to ten to
    // the ninth power copies of lol.
    for (int i = 2; i <= 9; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " '" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&lol" + std::to_string(i - 1) + ";";
            return s;
        }() + "'>";
    laughs += "]><R><A>&lol9;</A></R>";

    const std::string hostile[] = {
        laughs,
        "<!DOCTYPE R [<!ENTITY x SYSTEM 'file://" + (dir / "secret.txt").string() + "'>]><R><A>&x;</A></R>",
        "<!DOCTYPE R [<!ENTITY x SYSTEM '" + url + "/e'>]><R><A>&x;</A></R>",
        "<!DOCTYPE R SYSTEM '" + url + "/d.dtd'><R><A>&x;</A></R>",
        "<!DOCTYPE R [<!ENTITY % p SYSTEM '" + url + "/p'> %p;]><R><A>1</A></R>",
    };
    for (const auto& text : hostile) {
        auto xml = XMLParser::initWithXMLString(text);
        EXPECT_FALSE(xml.loadXmlWithParent(std::nullopt)) << text;
        EXPECT_EQ(xml.ErrorData(), "XML document type declarations are not accepted");
        EXPECT_TRUE(xml.getAllData().empty());
    }
    EXPECT_FALSE(listener.contacted());
}

// One 11 MB line of text is read whole; a 10 MB attribute and nesting beyond
// the parser's depth limit fail with the parser's text (no recursion or
// lookup without bound).
TEST(XMLReader, LongLineReadsWholeAndDeepNestingFails) {
    // Eleven million characters in one text node must come back whole, with the size checked
    // exactly.
    auto big = XMLManager::initWithXMLString("<R><A>" + std::string(11 * 1000 * 1000, 'x') + "</A><B>1</B></R>");
    ASSERT_TRUE(big.loadXmlWithParent(std::string("R")));
    EXPECT_EQ(big.getDataForKey("A", std::nullopt).value_or("").size(), 11u * 1000 * 1000);
    EXPECT_EQ(big.getDataForKey("B", std::nullopt), "1");

    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<d>";
    deep += "x";
    for (int i = 0; i < 5000; ++i) deep += "</d>";
    // Only a fragment of the parser's message is matched, depth for the nesting and Huge input
    // lookup for the attribute, so the text around it may vary.
    const std::pair<std::string, const char*> failing[] = {
        {deep, "depth"},
        {"<R a='" + std::string(10 * 1000 * 1000, 'v') + "'><A>1</A></R>", "Huge input lookup"},
    };
    for (const auto& [text, reason] : failing) {
        auto xml = XMLManager::initWithXMLString(text);
        EXPECT_FALSE(xml.loadXmlWithParent(std::nullopt));
        ASSERT_TRUE(xml.ErrorData().has_value());
        EXPECT_NE(xml.ErrorData()->find(reason), std::string::npos) << *xml.ErrorData();
        EXPECT_TRUE(xml.getAllData().empty());
    }
}

}  // namespace
