// The JOIN message: its exact text for fixed machine facts (member order,
// blanks, the four closing braces, escaping), a status set beforehand, and
// the language codes, including the tags Linux locale names give.
#include "push/PNSMessageJoin.h"

#include "TestHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

// Builds a viewer's JOIN (isOwner false, message key 0) with a fixed client id and display name;
// the facts are moved in before initializeDefault runs, the same order the status test keeps.
PNSMessageJoin checkJoin(PNSMachineFacts facts)
{
    PNSMessageJoin join;
    join.clientId = "curalis";
    join.messageKey = 0;
    join.isOwner = false;
    join.displayName = "curalis_dummy_display_name";
    join.machineFacts = std::move(facts);
    join.initializeDefault();
    return join;
}

}  // namespace

// The expected text pins the layout: a blank after each colon but none after commas, isOwner false
// printed as "owner": 0, osFullVersion used for both osName and osVersion, zh-TW as language 4,
// and four closing braces ending pc, status, message and the outer object.
TEST(PushJoinMessage, TextOfTheCheckJoinWithAQuotingComputerName)
{
    PNSMachineFacts facts;
    facts.appFullVersion = "1.2.3 (45)";
    facts.deviceModel = "ThinkPad T14";
    facts.computerName = "Kim's \"lab\" PC\\1\n";
    facts.osFullVersion = "Debian GNU/Linux 12 (bookworm)";
    facts.languageTag = "zh-TW";
    const std::string text = checkJoin(facts).getJsonMessage();

    EXPECT_EQ(text,
              R"j({"clientId": "curalis","type": 3,"category": 0,"messageId": 0,"messageKey": 0,"message":{)j"
              R"j("serverInfo":{"pnsId": "","zknetId": ""},)j"
              R"j("userInfo":{"appType": 1,"appVersion": "1.2.3 (45)","clientType": 1,"owner": 0,"product": 1,)j"
              R"j("productType": 0,"userName": "curalis_dummy_display_name"},)j"
              R"j("sysInfo":{"browserCode": "","browserVersion": "","computerName": "Kim's \"lab\" PC\\1\n",)j"
              R"j("deviceModel": "ThinkPad T14","language": 4,"osCode": 1,)j"
              R"j("osName": "Debian GNU/Linux 12 (bookworm)","osVersion": "Debian GNU/Linux 12 (bookworm)"},)j"
              R"j("status":{"pause": 0,"draw": 0,"control": 0,"monitorLock": 0,"showCursor": 0,"remoteCursor": 0,)j"
              R"j("screenQuality": 0,"engineMode": 0,"yuvType": 0,"soundShare": 0,"voiceChat": 0,)j"
              R"j("remoteMeeting": 0,"laserPointer": 0,"viewerReconnect": 0,"hostReconnect": 0,)j"
              R"j("pc":{"sessionChange": 0}}}})j");

    // Valid JSON whatever the name holds, and the name comes back as it was.
    const auto parsed = nlohmann::json::parse(text);
    // Comparing the parsed name with the original shows the escaping is undone exactly, not merely
    // that the text is well-formed.
    EXPECT_EQ(parsed["message"]["sysInfo"]["computerName"], *facts.computerName);
}

// Facts with only a name set: unset strings come out as "", and a missing language tag gives 100,
// the code that unknown or empty tags get in LanguageCodes.
TEST(PushJoinMessage, MissingFactsAndBadBytesStillGiveValidJson)
{
    PNSMachineFacts facts;  // nothing known
    // 0x01 is a control byte and 0xff can never occur in UTF-8.
    facts.computerName = std::string("pc\x01\xff", 4);
    const std::string text = checkJoin(facts).getJsonMessage();
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["message"]["userInfo"]["appVersion"], "");
    EXPECT_EQ(parsed["message"]["sysInfo"]["osName"], "");
    // Since the parse succeeded, 0x01 was written escaped and reads back unchanged, while 0xff was
    // replaced by EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(parsed["message"]["sysInfo"]["computerName"], "pc\x01\xEF\xBF\xBD");
    EXPECT_EQ(parsed["message"]["sysInfo"]["language"], 100);
}

// A status assigned before initializeDefault is kept rather than reset: pause true prints as 1,
// the numbers go out unchanged, and the "pc" member with sessionChange 0 is still added.
// getJsonStatus yields only the "status" member, with no braces around it.
TEST(PushJoinMessage, StatusSetBeforehandIsKeptAndGetsItsPc)
{
    PNSMessageJoin join;
    PNSStatus status;
    status.pause = true;
    status.screenQuality = 2;
    status.hostReconnect = 1;
    join.statusInfo = status;
    join.machineFacts = PNSMachineFacts{};
    join.initializeDefault();
    EXPECT_EQ(join.getJsonStatus(),
              R"j("status":{"pause": 1,"draw": 0,"control": 0,"monitorLock": 0,"showCursor": 0,"remoteCursor": 0,)j"
              R"j("screenQuality": 2,"engineMode": 0,"yuvType": 0,"soundShare": 0,"voiceChat": 0,)j"
              R"j("remoteMeeting": 0,"laserPointer": 0,"viewerReconnect": 0,"hostReconnect": 1,)j"
              R"j("pc":{"sessionChange": 0}})j");
}

// Matching ignores case (EN-us, zh-hant); Chinese needs a script or a region that implies one, so
// bare zh and zh-yue give 100, as do unlisted languages, the empty tag and words like "korean"
// that are no exact code.
TEST(PushJoinMessage, LanguageCodes)
{
    struct Case {
        const char* tag;
        std::int64_t code;
    };
    const Case cases[] = {
        {"ko-KR", 0}, {"en", 1}, {"EN-us", 1}, {"ja-JP", 2},
        {"zh-Hans-CN", 3}, {"zh-Hant-TW", 4}, {"zh-hant", 4},
        // Tags made from Linux locale names (zh_CN.UTF-8 and so on) carry
        // no script: the region tells the script.
        {"zh-CN", 3}, {"zh-SG", 3}, {"zh-TW", 4}, {"zh-HK", 4}, {"zh-MO", 4},
        {"zh", 100}, {"zh-yue", 100},
        {"fr-CA", 5}, {"es", 6}, {"pt-BR", 7}, {"de", 100}, {"", 100}, {"korean", 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PNSMessageJoin::languageCodeForTag(c.tag), c.code) << c.tag;
}

TEST(PushJoinMessage, LanguageOfTheMachineComesFromItsLocale)
{
    // XDG_CONFIG_HOME points at an empty folder so a language list stored by the user cannot
    // override the locale.
    curalis::testing::TempDir config("curalis-config");  // no language list stored
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    struct Case {
        const char* locale;
        std::int64_t code;
    };
    const Case cases[] = {
        {"zh_TW.UTF-8", 4}, {"zh_HK.UTF-8", 4}, {"zh_CN.UTF-8", 3}, {"ja_JP.UTF-8", 2},
        {"ko_KR.UTF-8", 0}, {"de_DE.UTF-8@euro", 100}, {"C", 1},
    };
    // LANGUAGE is emptied every round so LC_ALL alone decides; the C locale counts as English (1),
    // and de_DE with its @euro modifier still gives 100.
    for (const auto& c : cases) {
        ::setenv("LANGUAGE", "", 1);
        ::setenv("LC_ALL", c.locale, 1);
        // No facts are set, so initializeDefault gathers them itself, taking the language from the
        // locale.
        PNSMessageJoin join;
        join.initializeDefault();
        const auto parsed = nlohmann::json::parse(join.getJsonMessage());
        EXPECT_EQ(parsed["message"]["sysInfo"]["language"], c.code) << c.locale;
    }
}
