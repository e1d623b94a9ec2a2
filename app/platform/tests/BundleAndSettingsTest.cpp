// Bundle information and resources, strings tables and the settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>

#include "Bundle.h"
#include "LocalFile.h"
#include "Settings.h"
#include "StringsTable.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using namespace curalis::platform;
using curalis::testing::TempDir;
using curalis::testing::writeFile;

// The harness's build-tree bundle must carry its Info.plist name, executable name and short
// version. The build version is only checked to be non-empty. locateMainBundle has to find the
// same folder that the harness reports.
TEST(Bundle, BuildTreeBundleCarriesTheProductInformation)
{
    const Bundle bundle(curalis::testing::bundleDir());
    EXPECT_EQ(bundle.name(), "CuralisFVMac");
    EXPECT_EQ(bundle.executableName(), "CuralisFVMac");
    EXPECT_EQ(bundle.shortVersion(), "8.1.2");
    EXPECT_FALSE(bundle.buildVersion().empty());
    EXPECT_EQ(Bundle::locateMainBundle(), curalis::testing::bundleDir());
}

TEST(Bundle, ResourcesByNameAndTypeAndLanguages)
{
    TempDir dir;
    // Four .lproj folders, with a strings table in en.lproj only. outside.jpg sits next to
    // Resources, not inside it.
    const fs::path res = dir / "Resources";
    for (const char* lang : {"en", "ja", "zh-Hans", "zh-Hant"}) {
        fs::create_directories(res / (std::string(lang) + ".lproj"));
    }
    writeFile(res / "Info.plist", "not a property list");
    writeFile(res / "image.jpg", "x");
    writeFile(res / "noext", "x");
    writeFile(dir / "outside.jpg", "x");
    writeFile(res / "en.lproj" / "T.strings", "\"a\" = \"b\";");
    const Bundle bundle(dir.path());
    EXPECT_FALSE(bundle.infoValue("CFBundleName"));  // unreadable Info.plist: no information
    // With no readable Info.plist, the development region comes out as "en".
    EXPECT_EQ(bundle.developmentRegion(), "en");
    EXPECT_EQ(bundle.pathForResource("image", "jpg"), res / "image.jpg");
    // An empty type looks up the bare name, without an added dot.
    EXPECT_EQ(bundle.pathForResource("noext", ""), res / "noext");
    EXPECT_FALSE(bundle.pathForResource("image", "png"));
    // Names that climb out of Resources with ".." give nothing, even though outside.jpg exists one
    // level up.
    EXPECT_FALSE(bundle.pathForResource("../outside", "jpg"));
    EXPECT_FALSE(bundle.pathForResource("..", ""));
    EXPECT_EQ(bundle.stringsTablePath("T", "en"), res / "en.lproj" / "T.strings");
    // ja.lproj exists but holds no T.strings, so no path is returned for it.
    EXPECT_FALSE(bundle.stringsTablePath("T", "ja"));
    // The localizations are the .lproj folder names without their extension, in this order.
    EXPECT_EQ(bundle.localizations(), (std::vector<std::string>{"en", "ja", "zh-Hans", "zh-Hant"}));
    struct Case {
        std::vector<std::string> preferred;
        std::string chosen;
    };
    // The first preferred tag with a match wins. "ja-JP" matches "ja" with its region dropped.
    // "fr-FR" has no match, so "ja" after it is taken. zh-TW and zh-CN map to the zh-Hant and
    // zh-Hans folders, and zh-Hant-HK to zh-Hant by its script. No match, or an empty list, falls
    // back to the development region "en".
    const Case cases[] = {
        {{"ja-JP", "en-US"}, "ja"},   {{"fr-FR", "ja"}, "ja"},      {{"zh-TW"}, "zh-Hant"},
        {{"zh-CN"}, "zh-Hans"},       {{"zh-Hant-HK"}, "zh-Hant"},  {{"fr-FR"}, "en"},
        {{}, "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bundle.preferredLocalization(c.preferred), c.chosen);
    }
}

// A zero byte inside one string value drops only that entry. CFBundleVersion in the same dict
// still reads as "7".
TEST(Bundle, AnInfoValueHoldingAZeroByteIsSkipped)
{
    TempDir dir;
    fs::create_directories(dir / "Resources");
    writeFile(dir / "Resources" / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>Cur" +
                  std::string(1, '\0') + "alis</string><key>CFBundleVersion</key><string>7</string></dict></plist>");
    const Bundle bundle(dir.path());
    EXPECT_FALSE(bundle.infoValue("CFBundleName"));
    EXPECT_EQ(bundle.buildVersion(), "7");
}

// In a binary plist, a 14-unit key with an embedded zero does not count as CFBundleName and is
// skipped. The other key in the dict is still read.
TEST(Bundle, AnInfoKeyHoldingAZeroByteIsSkipped)
{
    TempDir dir;
    fs::create_directories(dir / "Resources");
    writeFile(dir / "Resources" / "Info.plist",
              curalis::testing::binaryPlistDict({{std::u16string(u"CFBundleName\0x", 14), "\x57" "Curalis"},
                                                 {u"CFBundleVersion", "\x51" "7"}}));
    const Bundle bundle(dir.path());
    EXPECT_FALSE(bundle.infoValue("CFBundleName"));
    EXPECT_EQ(bundle.buildVersion(), "7");
}

TEST(StringsTable, ParsesTheTableSyntax)
{
    const auto table = StringsTable::parse(
        "\xEF\xBB\xBF/* comment \"x\" = \"y\"; */\n"
        "\"plain\" = \"Plain text\";\n"
        "// line comment\n"
        "\"escapes\"=\"tab\\tquote\\\" backslash\\\\ nl\\n\";\n"
        "bare_key = \"bare\";\n"
        "\"unicode\" = \"\\U00e9\\u3042\";\n"
        "\"same\";\n");
    EXPECT_TRUE(table.ok()) << table.error();
    // Five entries: the comments add none, and "same"; counts as one.
    EXPECT_EQ(table.size(), 5u);
    EXPECT_EQ(table.lookup("plain"), "Plain text");
    EXPECT_EQ(table.lookup("escapes"), "tab\tquote\" backslash\\ nl\n");
    EXPECT_EQ(table.lookup("bare_key"), "bare");
    // Each hex escape comes out as its UTF-8 bytes: two bytes for the first, three for the second.
    EXPECT_EQ(table.lookup("unicode"), "\xC3\xA9\xE3\x81\x82");
    // A key written without a value maps to itself.
    EXPECT_EQ(table.lookup("same"), "same");
    // lookup falls back to the key itself; only find tells a missing key apart.
    EXPECT_EQ(table.lookup("missing"), "missing");
    EXPECT_FALSE(table.find("missing"));
}

TEST(StringsTable, ReadsUtf16AndReportsErrors)
{
    // "k" = "v"; in UTF-16 little-endian with its mark.
    static const char raw[] = "\xFF\xFE\"\0k\0\"\0=\0\"\0v\0\"\0;\0";
    const std::string utf16(raw, sizeof raw - 1);
    EXPECT_EQ(StringsTable::parse(utf16).lookup("k"), "v");
    // The missing semicolon after "2" makes the parse fail at that point.
    const auto broken = StringsTable::parse("\"a\" = \"1\";\n\"b\" = \"2\"\n\"c\" = \"3\";");
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(broken.lookup("a"), "1");  // entries before the error are kept
    // The quotes never pair up, so the last string is left unterminated.
    EXPECT_FALSE(StringsTable::parse("\"open = \"x\";").ok());
    // A file that cannot be read gives a table that is not ok.
    EXPECT_FALSE(StringsTable::load("/nonexistent/x.strings").ok());
}

TEST(Settings, ValuesSurviveAReloadAndTheFileIsPrivate)
{
    TempDir dir;
    // Neither cfg nor curalis exists yet, so Settings has to create both folders.
    const fs::path file = dir / "cfg" / "curalis" / "settings.json";
    {
        Settings settings(file);
        EXPECT_FALSE(settings.string("missing"));
        EXPECT_TRUE(settings.setString("name", "value"));
        EXPECT_TRUE(settings.setInteger("count", -42));
        EXPECT_TRUE(settings.setBoolean("UseLocalLanguage", true));
        // AppleLanguages, stored as a list, is what preferredLanguages later returns.
        EXPECT_TRUE(settings.setStringList("AppleLanguages", {"ja", "en"}));
        EXPECT_TRUE(settings.setString("gone", "x"));
        EXPECT_TRUE(settings.remove("gone"));
    }
    Settings again(file);
    EXPECT_EQ(again.string("name"), "value");
    EXPECT_EQ(again.integer("count"), -42);
    EXPECT_EQ(again.boolean("UseLocalLanguage"), true);
    EXPECT_FALSE(again.string("count"));  // wrong type reads as absent
    EXPECT_FALSE(again.string("gone"));
    EXPECT_EQ(again.preferredLanguages(), (std::vector<std::string>{"ja", "en"}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file is readable by its owner only (0600), and the folder created for it is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // After reloading a file that no longer parses, the earlier values are gone rather than kept.
    writeFile(file, "{ broken json");
    again.reload();
    EXPECT_FALSE(again.string("name"));
}

TEST(Settings, DefaultPathAndLanguagesFromTheEnvironment)
{
    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    // XDG_CONFIG_HOME is used only when it is absolute. The relative value below is ignored in
    // favour of HOME/.config.
    EXPECT_EQ(Settings::defaultPath(), fs::path("/somewhere/config/curalis/settings.json"));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(Settings::defaultPath(), fs::path("/home/u/.config/curalis/settings.json"));

    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> tags;
    };
    // LANGUAGE's colon-separated list comes first, and the locale's own tag follows it. LC_ALL
    // outranks LC_MESSAGES, which outranks LANG. The codeset and @modifier are stripped and "_"
    // becomes "-". For example, "de_DE.UTF-8@euro" becomes "de-DE". The "C" locale, or nothing set
    // at all, gives "en".
    const Case cases[] = {
        {"", "", "", "ja_JP.UTF-8", {"ja-JP"}},
        {"ko:en_GB", "", "", "ja_JP.UTF-8", {"ko", "en-GB", "ja-JP"}},
        {"", "zh_TW.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8", {"zh-TW"}},
        {"", "", "de_DE.UTF-8@euro", "ja_JP.UTF-8", {"de-DE"}},
        {"", "C", "", "", {"en"}},
        {"", "", "", "", {"en"}},
    };
    for (const auto& c : cases) {
        ::setenv("LANGUAGE", c.language, 1);
        ::setenv("LC_ALL", c.lcAll, 1);
        ::setenv("LC_MESSAGES", c.lcMessages, 1);
        ::setenv("LANG", c.lang, 1);
        EXPECT_EQ(Settings::languageTagsFromEnvironment(), c.tags) << c.language << "|" << c.lcAll << "|" << c.lang;
    }
}

TEST(StartUpFiles, DamagedFilesReadAsMissingWithoutBlocking)
{
    // Each reader with a valid file, and the same data nested a few hundred
    // thousand levels deep (none for the strings table, which does not nest).
    struct Reader {
        const char* name;
        fs::path relative;
        std::string valid;
        std::string padding;  // grows the valid file past the size limit
        std::string deep;
        // Reports whether the reader produced a value from the file; the settings reader also
        // writes back.
        std::function<bool(const fs::path& dir, const fs::path& file)> takesAValue;
    };
    // A valid "k" entry followed by 200,000 levels of brackets, so a reader that takes a value
    // before failing on the depth is caught.
    const std::string deepJson = "{\"k\":\"v\",\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    const std::vector<Reader> readers = {
        {"settings", "settings.json", "{\"k\":\"v\"}", " ", deepJson,
         [](const fs::path&, const fs::path& file) {
             Settings settings(file);
             const bool took = settings.string("k").has_value();
             settings.setString("written", "back");  // writing back must not fail on what was read
             return took;
         }},
        {"Info.plist", fs::path("Resources") / "Info.plist",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>C</string></dict></plist>",
         "\n", curalis::testing::binaryPlistChain(100'000),
         [](const fs::path& dir, const fs::path&) { return Bundle(dir).infoValue("CFBundleName").has_value(); }},
        {"strings table", fs::path("en.lproj") / "T.strings", "\"k\" = \"v\";", " ", "",
         [](const fs::path&, const fs::path& file) { return StringsTable::load(file).find("k").has_value(); }},
    };
    enum class Form { Valid, Folder, Pipe, OverTheLimit, NestedTooDeep };
    for (const auto& reader : readers) {
        for (const Form form : {Form::Valid, Form::Folder, Form::Pipe, Form::OverTheLimit, Form::NestedTooDeep}) {
            SCOPED_TRACE(std::string(reader.name) + " form " + std::to_string(static_cast<int>(form)));
            // The strings table has no deep form, because its syntax does not nest.
            if (form == Form::NestedTooDeep && reader.deep.empty()) {
                continue;
            }
            TempDir dir;
            const fs::path file = dir / reader.relative.string();
            fs::create_directories(file.parent_path());
            switch (form) {
            case Form::Valid: writeFile(file, reader.valid); break;
            case Form::Folder: fs::create_directory(file); break;
            case Form::Pipe: curalis::testing::makeFifo(file); break;
            case Form::OverTheLimit: {
                std::string big = reader.valid;
                // The XML plist holds '>', so the padding goes just before its first "<key>", as
                // whitespace between tags. The JSON and strings texts have no '>', so the padding
                // is appended at the end. For example, {"k":"v"} followed by kMaxDataFileSize
                // spaces is still valid, only too large.
                const auto at = big.find('>') == std::string::npos ? big.size() : big.find("<key>");
                // Adding kMaxDataFileSize bytes to a non-empty file puts it past the limit by the
                // length of the valid text.
                big.insert(at, kMaxDataFileSize, reader.padding[0]);
                writeFile(file, big);
                break;
            }
            case Form::NestedTooDeep: writeFile(file, reader.deep); break;
            }
            bool took = false;
            // A reader that blocks on the FIFO, or never returns, fails here and ends this test.
            ASSERT_TRUE(curalis::testing::returnsWithoutPipeWriter(file, [&] { took = reader.takesAValue(dir.path(), file); }));
            // Only the valid form may yield a value; folder, pipe, oversize and nested forms all
            // read as missing.
            EXPECT_EQ(took, form == Form::Valid);
        }
    }
}
