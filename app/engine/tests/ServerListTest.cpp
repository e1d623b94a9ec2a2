// The server list reader: both property-list forms, item decoding, counts,
// malformed lists, the shipped list and the line form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <plist/plist.h>

#include "model/CuralisData.h"
#include "LocalFile.h"
#include "TestHarness.h"
#include "Base64.h"

namespace {

using curalis::testing::TempDir;

// Items in a server list are base64 text of "host:port", so the tests build them from plain text.
std::string b64(const std::string& text) { return Base64::Base64Encoding(text); }

// The argument is the raw key/value pairs of the top-level dictionary, one key per language.
std::string xmlList(const std::string& languages) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" + languages + "</dict></plist>\n";
}

// One sector: its key, then an array of string items.
std::string sector(const std::string& name, const std::vector<std::string>& items) {
    std::string xml = "<key>" + name + "</key><array>";
    for (const auto& item : items) xml += "<string>" + item + "</string>";
    return xml + "</array>";
}

// The binary form of an XML property list, written by libplist's encoder.
std::string toBinary(const std::string& xml) {
    // root stays null when libplist cannot read the XML; EXPECT_NE reports that in whichever test
    // called this.
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    EXPECT_NE(root, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // The bytes are copied into the result before libplist's buffer and tree are released.
    std::string data(bin, length);
    std::free(bin);
    plist_free(root);
    return data;
}

// "en" holds four items across three sectors (Admin, Auth twice, Gateway) and "ko" one Session
// item; the first test relies on these numbers.
const std::string kTwoLanguages = xmlList(
    "<key>en</key><dict>" + sector("Admin", {b64("local:0")}) +
    sector("Auth", {b64("login.example.test:443"), b64("127.0.0.1:8443")}) +
    sector("Gateway", {b64("[::1]:9000")}) + "</dict>"
    "<key>ko</key><dict>" + sector("Session", {b64("session.example.test:7002")}) + "</dict>");

std::vector<std::pair<std::string, std::string>> itemsOf(const DiagnosisPlistData& data) {
    std::vector<std::pair<std::string, std::string>> items;
    for (std::size_t s = 0; s < CuralisData::sectorKeys.size(); ++s)
        for (const auto& info : data.sectorList(s))
            items.emplace_back(CuralisData::sectorKeys[s] + std::string(" ") + info.url.value_or("<none>"),
                               info.port.value_or("<none>"));
    return items;
}

}  // namespace

TEST(ServerList, XmlAndBinaryFormsGiveTheSameItems) {
    TempDir dir;
    curalis::testing::writeFile(dir / "list.xml", kTwoLanguages);
    curalis::testing::writeFile(dir / "list.bin", toBinary(kTwoLanguages));
    // The binary copy must start with the "bplist00" header, so the second read really goes
    // through the binary form; rfind at position 0 is a prefix test.
    ASSERT_EQ(toBinary(kTwoLanguages).rfind("bplist00", 0), 0u);

    const auto xml = CuralisData::readServerList(dir / "list.xml");
    const auto bin = CuralisData::readServerList(dir / "list.bin");
    ASSERT_TRUE(xml && bin);
    ASSERT_EQ(xml->size(), 2u);
    // The two forms must yield equal documents, compared as a whole.
    EXPECT_EQ(*xml, *bin);

    CuralisData reader;
    const auto data = reader.plistDataForCuralisData(xml->at("en"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Admin local", "0"},
        {"Auth login.example.test", "443"},
        {"Auth 127.0.0.1", "8443"},
        {"Gateway ::1", "9000"},
    };
    EXPECT_EQ(itemsOf(data), expected);
    EXPECT_TRUE(data.pushModulePlistDataList.empty());
    // 4 items in 3 sectors of "en"; "ko" is never passed to this reader.
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 4);
    EXPECT_EQ(reader.rtnTotalFileDataGroupNum(), 3);
}

// An item decodes only from strict base64 of UTF-8 text; the text is split at colons, the first
// piece being the url and the last the port, while a bracketed IPv6 host keeps its colons.
TEST(ServerList, ItemDecodingRules) {
    struct Case {
        std::string text;
        std::optional<std::string> url, port;
    };
    const std::vector<Case> cases = {
        {b64("host.example.test:443"), "host.example.test", "443"},
        {b64("h:1:2"), "h", "2"},                      // the middle piece is dropped
        {b64("justhost"), "justhost", "justhost"},     // no ":": both the whole text
        {b64("[::1]:443"), "::1", "443"},              // bracketed IPv6 literal
        {b64("[2001:db8::7]:8443"), "2001:db8::7", "8443"},
        {b64("::1"), "", "1"},                         // unbracketed IPv6 falls apart as plain text
        {b64("h:"), "h", ""},
        {"not base64!", std::nullopt, std::nullopt},
        {"aG9zdDo0NDM", std::nullopt, std::nullopt},   // missing padding
        {"aG9zd\nDo0NDM=", std::nullopt, std::nullopt},  // wrapped
        {" aG9zdDo0NDM=", std::nullopt, std::nullopt},   // indented
        {b64("\xff\xfe:1"), std::nullopt, std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        // A failing item gives url and port both nullopt, never a partial result.
        const ServerInfo info = CuralisData::decodeServerItem(c.text);
        EXPECT_EQ(info.url, c.url) << c.text;
        EXPECT_EQ(info.port, c.port) << c.text;
    }
}

// "%%%" and the wrapped text do not decode, yet each stays in its sector as an empty ServerInfo
// and is counted: 2 Auth items plus 1 Update item make 3.
TEST(ServerList, UndecodableItemsAreKeptAndCounted) {
    const ServerListLanguage language = {{"Auth", {"%%%", b64("a:1")}}, {"Update", {"aG9zd\nDo0NDM="}}};
    CuralisData reader;
    const auto data = reader.plistDataForCuralisData(language);
    ASSERT_EQ(data.authModulePlistDataList.size(), 2u);
    EXPECT_FALSE(data.authModulePlistDataList[0].url);
    EXPECT_FALSE(data.authModulePlistDataList[0].port);
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 3);

    // The dictionary form has nine groups, one per sector in sectorKeys order, here Auth at 3 and
    // Update at 6; an undecoded item becomes an empty CuralisItem, and rtnNumberOfDataPerGroup
    // returns the counts as strings.
    const auto groups = reader.plistDataToCuralisData(language);
    ASSERT_EQ(groups.size(), 9u);
    EXPECT_TRUE(groups[3].at("Auth")[0].empty());
    EXPECT_EQ(groups[3].at("Auth")[1], (CuralisItem{{"Url", "a"}, {"Port", "1"}}));
    EXPECT_EQ(CuralisData::rtnNumberOfDataPerGroup(groups),
              (std::vector<std::string>{"0", "0", "0", "2", "0", "0", "1", "0", "0"}));
    // The dictionary form leaves the item count alone.
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 3);
}

// Admin and System are sectors, at groups 0 and 8; Push is not, so its item is neither counted as
// an item nor put in pushModulePlistDataList.
TEST(ServerList, CountsOverSectorsAndExtraKeys) {
    const ServerListLanguage language = {{"Admin", {b64("a:1")}}, {"Push", {b64("p:8883")}}, {"System", {b64("s:0")}}};
    CuralisData reader;
    const auto data = reader.plistDataForCuralisData(language);
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 2);        // "Push" is no sector
    EXPECT_EQ(reader.rtnTotalFileDataGroupNum(), 3);   // but counts as a group
    EXPECT_TRUE(data.pushModulePlistDataList.empty());
    EXPECT_EQ(CuralisData::rtnNumberOfDataPerGroup(reader.plistDataToCuralisData(language)),
              (std::vector<std::string>{"1", "0", "0", "0", "0", "0", "0", "0", "1"}));

    // Counts are not reset between calls: 2 from the first call plus 2 from this one give 4.
    reader.plistDataForCuralisData(language);
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 4);  // a reader serves one load: counts add up
}

// An empty top-level dictionary is a valid, empty document, not a failure; an empty language
// yields zero counts, nine empty sectors and nine "0" counts.
TEST(ServerList, EmptyListsHaveNoItems) {
    TempDir dir;
    curalis::testing::writeFile(dir / "empty.plist", xmlList(""));
    const auto document = CuralisData::readServerList(dir / "empty.plist");
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->empty());

    CuralisData reader;
    const auto data = reader.plistDataForCuralisData({});
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 0);
    EXPECT_EQ(reader.rtnTotalFileDataGroupNum(), 0);
    for (std::size_t s = 0; s < 9; ++s) EXPECT_TRUE(data.sectorList(s).empty());
    EXPECT_EQ(CuralisData::rtnNumberOfDataPerGroup(reader.plistDataToCuralisData({})),
              std::vector<std::string>(9, "0"));
}

TEST(ServerList, MalformedListsAreRejected) {
    // Each case must make parseServerList return no document: a wrong kind at any level,
    // truncation, a bare header, items before any key, and a zero byte inside an item, kept there
    // by the explicit length 22 where a plain literal would end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no file content", ""},
        {"not a property list", "this is not a list"},
        {"truncated XML", xmlList("<key>en</key><dict>").substr(0, 120)},
        {"root is an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
        {"language is no dictionary", xmlList("<key>en</key><string>x</string>")},
        {"sector is no array", xmlList("<key>en</key><dict><key>Auth</key><string>x</string></dict>")},
        {"item is no text", xmlList("<key>en</key><dict><key>Auth</key><array><integer>1</integer></array></dict>")},
        {"binary header only", "bplist00"},
        {"item before any sector key",
         xmlList("<key>en</key><dict><string>" + b64("a:1") + "</string><key>Auth</key><array/></dict>")},
        {"item before any language key", xmlList("<string>x</string><key>en</key><dict/>")},
        {"item holding a zero byte",
         xmlList("<key>en</key><dict><key>Auth</key><array>" + std::string("<string>YTox\0</string>", 22) +
                 "</array></dict>")},
    };
    for (const auto& [name, data] : cases) EXPECT_FALSE(CuralisData::parseServerList(data)) << name;
    // A missing file also gives no document.
    EXPECT_FALSE(CuralisData::readServerList("/nonexistent/kldsvrex.plist"));

    // A binary list can carry a key with a zero byte; it is refused, not read up to the zero.
    const auto withKey = [](std::u16string key) {
        // binaryPlistDict takes UTF-16 keys, so a key can hold a zero byte, which the XML form
        // cannot carry.
        return CuralisData::parseServerList(curalis::testing::binaryPlistDict({{std::move(key), "\xD0"}}));
    };
    const auto plain = withKey(u"en");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 1u);
    // The length 3 keeps the trailing zero in the key; the same list keyed by plain "en" parses to
    // one language.
    EXPECT_FALSE(withKey(std::u16string(u"en\0", 3)));
}

// languageKey takes the numeric language: 0 gives "ko", 1 "ja", 2 "zh", and each other value
// tried, 3, 4 and -1, falls back to "en".
TEST(ServerList, LanguageKeys) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "ko"}, {1, "ja"}, {2, "zh"}, {3, "en"}, {4, "en"}, {-1, "en"}};
    for (const auto& [language, key] : cases) EXPECT_EQ(CuralisData::languageKey(language), key) << language;
}

// The bundled kldsvrex.plist must hold all four language keys, each with items in all nine
// sectors, and every item must decode to a non-empty url and port.
TEST(ServerList, ShippedListIsComplete) {
    const auto path = curalis::testing::bundleDir() / "Resources" / "kldsvrex.plist";
    const auto document = CuralisData::readServerList(path);
    ASSERT_TRUE(document) << path;
    for (const char* language : {"ko", "ja", "zh", "en"}) {
        ASSERT_TRUE(document->count(language)) << language;
        CuralisData reader;
        const auto data = reader.plistDataForCuralisData(document->at(language));
        for (std::size_t s = 0; s < 9; ++s) {
            EXPECT_FALSE(data.sectorList(s).empty()) << language << " " << CuralisData::sectorKeys[s];
            for (const auto& item : data.sectorList(s)) {
                EXPECT_TRUE(item.url && !item.url->empty()) << language << " " << CuralisData::sectorKeys[s];
                EXPECT_TRUE(item.port && !item.port->empty());
            }
        }
    }
}

// In the line form a "[SERVER_x]" or "[LIST_x]" header opens group x, "count=" says how many items
// it needs, and a group is stored only when that many item lines follow; unlike the property list,
// the port is the second piece, not the last.
TEST(ServerListLineForm, GroupsNeedTheirFullCount) {
    const std::vector<std::string> lines = {
        "item0001=" + b64("orphan:1"),  // before any header: skipped
        "[SERVER_Auth]",
        "count=2",
        "item0001=" + b64("a1:443"),
        "item0002=" + b64("a2:8443:x"),  // the line form keeps the second piece as port
        "item0003=" + b64("a3:80"),      // beyond the count: joins the stored group
        "[SERVER_Update]",
        "count=3",
        "item0001=" + b64("u1:80"),      // too few items: the group is dropped
        "[LIST_Group]",
        "count=2",                       // a group named "Group" is not counted
        "item0001=" + b64("g1:1"),
        "item0002=" + b64("g2:2"),
        "[SERVER_Session]",
        "count= +1junk",
        "item",                          // too short: skipped, still counted down
        "noise line",
    };
    CuralisData reader;
    // Returns only the stored groups, in file order, each a map from the group name to its items.
    const auto groups = reader.changeFileDataToCuralisData(lines);
    ASSERT_EQ(groups.size(), 3u);
    const std::vector<CuralisItem> auth = {{{"Url", "a1"}, {"Port", "443"}},
                                           {{"Url", "a2"}, {"Port", "8443"}},
                                           {{"Url", "a3"}, {"Port", "80"}}};
    // a3 arrives after Auth reached its count, yet it is appended to the stored group.
    EXPECT_EQ(groups[0].at("Auth"), auth);
    EXPECT_EQ(groups[1].at("Group").size(), 2u);
    // " +1junk" reads as 1, blank, sign and trailing text aside; the short "item" line used up
    // that one slot, so Session is stored with no items.
    EXPECT_TRUE(groups[2].at("Session").empty());
    // The total adds the count values 2 for Auth, 3 for Update even though that group was dropped,
    // and 1 for Session, leaving out the group named Group.
    EXPECT_EQ(reader.rtnTotalFileDataNum(), 2 + 3 + 1);
    // Three groups are stored, Auth, Group and Session; Update was dropped.
    EXPECT_EQ(reader.rtnTotalFileDataGroupNum(), 3);
}

// Every path must be read without waiting for a pipe writer, and only the valid plain file may
// give a document; a folder, a named pipe, a file over the size limit, deep nesting in either form
// and the binary chain its name says unfolds into 2^40 values are all refused.
TEST(ServerList, DamagedFilesAreRefusedWithoutBlockingOrUnfolding) {
    const std::string valid = xmlList("<key>en</key><dict>" + sector("Auth", {b64("a:1")}) + "</dict>");
    std::string oversized = valid;
    // The newlines go before the first key, inside the dictionary where blanks are allowed, so the
    // text stays valid XML and only its size, kMaxDataFileSize plus the valid text, is over the
    // limit.
    oversized.insert(oversized.find("<key>"), curalis::platform::kMaxDataFileSize, '\n');
    enum class Form { Folder, Pipe, File };
    struct Case {
        const char* name;
        Form form;
        std::string content;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"valid", Form::File, valid, true},
        {"a folder", Form::Folder, "", false},
        {"a named pipe", Form::Pipe, "", false},
        {"over the size limit", Form::File, oversized, false},
        {"binary, nested 100000 deep", Form::File, curalis::testing::binaryPlistChain(100'000), false},
        {"XML, nested 60000 deep",
         Form::File,
         xmlList("<key>en</key>" + [] {
             std::string deep;
             for (int i = 0; i < 60'000; ++i) deep += "<array>";
             for (int i = 0; i < 60'000; ++i) deep += "</array>";
             return deep;
         }()),
         false},
        {"binary, unfolding into 2^40 values", Form::File, curalis::testing::binaryPlistChain(40, 2), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "kldsvrex.plist";
        switch (c.form) {
        case Form::Folder: std::filesystem::create_directory(path); break;
        case Form::Pipe: curalis::testing::makeFifo(path); break;
        case Form::File: curalis::testing::writeFile(path, c.content); break;
        }
        // The read happens inside the callback; returnsWithoutPipeWriter must report that it came
        // back with nobody opening the pipe for writing, or the case fails.
        std::optional<ServerListDocument> document;
        ASSERT_TRUE(curalis::testing::returnsWithoutPipeWriter(path, [&] { document = CuralisData::readServerList(path); }))
            << c.name;
        EXPECT_EQ(document.has_value(), c.readable) << c.name;
    }
}
