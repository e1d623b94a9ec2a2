/*
 * Builds the JOIN push message: records describing the push identities, the user, the machine and
 * the session status are filled from the message's own fields and from facts about this machine,
 * then written by hand into the JSON layout the push service reads. initializeDefault fills the
 * records; getJsonMessage writes the five head fields and then a "message" object holding the four
 * records in fixed order. Machine facts come from BaseInformation and Settings and are cached in
 * machineFacts for later init calls. Records left unset are written as default-constructed
 * structs, and absent strings as empty strings.
 */
#include "push/PNSMessageJoin.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "BaseInformation.h"
#include "Settings.h"

namespace {

// Writes members the way the push service reads them: "name": value, with
// one blank after the colon, members separated by "," without blanks, and
// an object member's brace right after its colon.
class MemberWriter {
public:
    // The writer appends to the caller's string and only tracks whether a member was written yet,
    // so each object needs its own writer.
    explicit MemberWriter(std::string& out) : out_(out) {}

    MemberWriter& text(const char* name, const std::optional<std::string>& value)
    {
        separate();
        // An absent value is written as an empty string, never as null.
        out_ += quoted(name) + ": " + quoted(value.value_or(""));
        return *this;
    }
    MemberWriter& number(const char* name, std::int64_t value)
    {
        separate();
        out_ += quoted(name) + ": " + std::to_string(value);
        return *this;
    }
    MemberWriter& flag(const char* name, bool value) { return number(name, value ? 1 : 0); }
    // Appends an object member written elsewhere (its name included).
    MemberWriter& raw(const std::string& member)
    {
        separate();
        out_ += member;
        return *this;
    }

    // A JSON string: quotes, backslashes and control characters escaped;
    // bytes that are no UTF-8 become U+FFFD.
    static std::string quoted(const std::string& value)
    {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

private:
    void separate()
    {
        // A comma goes before every member except the first, so no object ends with a trailing
        // comma.
        if (!first_)
            out_ += ",";
        first_ = false;
    }
    std::string& out_;
    bool first_ = true;
};

// `"name":{` ... `}` around the members that `fill` writes.
template <typename Fill>
std::string objectMember(const char* name, Fill fill)
{
    // The nested writer starts fresh, so the object's first member gets no leading comma even when
    // the outer object already has members.
    std::string out = MemberWriter::quoted(name) + ":{";
    MemberWriter writer(out);
    fill(writer);
    return out + "}";
}

std::string lowerCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

PNSMachineFacts PNSMachineFacts::current()
{
    const BaseInformation& info = BaseInformation::sharedInstance();
    PNSMachineFacts facts;
    facts.appFullVersion = info.appFullVersion();
    facts.deviceModel = info.deviceModel();
    facts.computerName = info.pcName();
    facts.osFullVersion = info.macOSFullVersion();
    const auto languages = curalis::platform::Settings::shared().preferredLanguages();
    facts.languageTag = languages.empty() ? std::string() : languages.front();
    return facts;
}

const PNSMachineFacts& PNSMessageJoin::facts()
{
    // The platform is queried only once per message: initSysInfo and initUserInfo both read these
    // facts and reuse the cached copy.
    if (!machineFacts)
        machineFacts = PNSMachineFacts::current();
    return *machineFacts;
}

void PNSMessageJoin::initializeDefault()
{
    // clientId, messageKey and any status the caller set beforehand are left as they are.
    initCommon();
    initServerInfo();
    initSysInfo();
    initUserInfo();
    initStatusInfo();
}

void PNSMessageJoin::initCommon()
{
    type = 3;
    category = 0;
    messageId = 0;
}

void PNSMessageJoin::initServerInfo()
{
    // Absent identities become empty strings here instead of staying absent.
    _server_info = PNSServerInfo{pnsId.value_or(""), zknetId.value_or("")};
}

void PNSMessageJoin::initUserInfo()
{
    PNSUserInfo user;
    user.userName = displayName;
    user.clientType = 1;
    user.product = 1;
    user.productType = 0;
    user.appType = 1;
    user.protocolType = 0;
    user.owner = isOwner;
    user.appVersion = facts().appFullVersion;
    user.videoFormat = 0;
    _user_info = user;
}

void PNSMessageJoin::initSysInfo()
{
    const PNSMachineFacts& f = facts();
    PNSSysInfo sys;
    sys.browserCode = "";
    sys.browserVersion = "";
    sys.deviceModel = f.deviceModel;
    sys.computerName = f.computerName;
    sys.osCode = 1;
    sys.osName = f.osFullVersion;
    sys.osVersion = f.osFullVersion;
    sys.language = languageCodeForTag(f.languageTag);
    _sys_info = sys;
}

void PNSMessageJoin::initStatusInfo()
{
    // A status set by the caller is kept; only the missing parts get defaults.
    if (!statusInfo)
        statusInfo = PNSStatus{};
    if (!statusInfo->pc)
        statusInfo->pc = PNSPc{0};
}

std::int64_t PNSMessageJoin::getSystemLanguageCode() const
{
    // Being const, this does not fill the cache; without cached facts it queries the platform
    // again on every call.
    return languageCodeForTag(machineFacts ? machineFacts->languageTag : PNSMachineFacts::current().languageTag);
}

std::int64_t PNSMessageJoin::languageCodeForTag(const std::string& tag)
{
    const std::string lower = lowerCased(tag);
    // The primary subtag is the text before the first hyphen; an underscore-separated name such as
    // "zh_CN" stays whole, matches no language and gives 100.
    const std::string first = lower.substr(0, lower.find('-'));
    if (first == "ko")
        return 0;
    if (first == "en")
        return 1;
    if (first == "ja")
        return 2;
    if (first == "zh") {
        // Script subtags are checked first, so "zh-Hans-HK" gives 3 despite its region.
        if (lower.rfind("zh-hans", 0) == 0)
            return 3;
        if (lower.rfind("zh-hant", 0) == 0)
            return 4;
        // Linux locale names carry a region but never a script.
        const std::string region = lower.size() > 3 ? lower.substr(3, lower.find('-', 3) - 3) : std::string();
        // For "zh-TW" the region is "tw" and the result 4; for "zh-CN-x" the region stops at the
        // next hyphen and is "cn"; plain "zh" has no region and gives 100.
        if (region == "cn" || region == "sg")
            return 3;
        if (region == "tw" || region == "hk" || region == "mo")
            return 4;
        return 100;
    }
    if (first == "fr")
        return 5;
    if (first == "es")
        return 6;
    if (first == "pt")
        return 7;
    // 100 is returned for any tag not listed here, the empty tag included.
    return 100;
}

std::string PNSMessageJoin::getJsonServerInfo() const
{
    const PNSServerInfo info = _server_info.value_or(PNSServerInfo{});
    return objectMember("serverInfo", [&](MemberWriter& w) { w.text("pnsId", info.pnsId).text("zknetId", info.zknetId); });
}

std::string PNSMessageJoin::getJsonUserInfo() const
{
    const PNSUserInfo user = _user_info.value_or(PNSUserInfo{});
    return objectMember("userInfo", [&](MemberWriter& w) {
        // Members are written in alphabetical order of their names.
        w.number("appType", user.appType)
            .text("appVersion", user.appVersion)
            .number("clientType", user.clientType)
            .flag("owner", user.owner)
            .number("product", user.product)
            .number("productType", user.productType)
            .text("userName", user.userName);
    });
}

std::string PNSMessageJoin::getJsonSysInfo() const
{
    const PNSSysInfo sys = _sys_info.value_or(PNSSysInfo{});
    return objectMember("sysInfo", [&](MemberWriter& w) {
        w.text("browserCode", sys.browserCode)
            .text("browserVersion", sys.browserVersion)
            .text("computerName", sys.computerName)
            .text("deviceModel", sys.deviceModel)
            .number("language", sys.language)
            .number("osCode", sys.osCode)
            .text("osName", sys.osName)
            .text("osVersion", sys.osVersion);
    });
}

std::string PNSMessageJoin::getJsonStatus() const
{
    const PNSStatus s = statusInfo.value_or(PNSStatus{});
    // An absent status or pc is written with default values, so the object always carries every
    // member.
    const PNSPc pc = s.pc.value_or(PNSPc{});
    return objectMember("status", [&](MemberWriter& w) {
        w.flag("pause", s.pause)
            .flag("draw", s.draw)
            .flag("control", s.control)
            .flag("monitorLock", s.monitorLock)
            .flag("showCursor", s.showCursor)
            .flag("remoteCursor", s.remoteCursor)
            .number("screenQuality", s.screenQuality)
            .number("engineMode", s.engineMode)
            .number("yuvType", s.yuvType)
            .flag("soundShare", s.soundShare)
            .flag("voiceChat", s.voiceChat)
            .flag("remoteMeeting", s.remoteMeeting)
            .flag("laserPointer", s.laserPointer)
            .number("viewerReconnect", s.viewerReconnect)
            .number("hostReconnect", s.hostReconnect)
            .raw(objectMember("pc", [&](MemberWriter& p) { p.number("sessionChange", pc.sessionChange); }));
    });
}

std::string PNSMessageJoin::getJsonMessage() const
{
    std::string out = "{";
    MemberWriter head(out);
    // Head members come first, then "message" wrapping the four records, e.g. {"clientId":
    // "a","type": 3,...,"message":{"serverInfo":{"pnsId": "","zknetId":
    // ""},"userInfo":{...},...}}.
    head.text("clientId", clientId)
        .number("type", type)
        .number("category", category)
        .number("messageId", messageId)
        .number("messageKey", messageKey)
        .raw(MemberWriter::quoted("message") + ":{" + getJsonServerInfo() + "," + getJsonUserInfo() + ","
             + getJsonSysInfo() + "," + getJsonStatus() + "}");
    return out + "}";
}
