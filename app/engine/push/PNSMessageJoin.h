// The JOIN message with which a client announces itself to the push
// service: a head, then a "message" object with the server identities, the
// user and application, the machine and a default session status. The text
// is one line written member by member in a fixed order; every text value
// is escaped as JSON requires, so any computer name gives valid JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "push/PNSInfo.h"
#include "push/PNSMessageCommon.h"
#include "push/PNSStatus.h"

// What the message says about this machine and application.
struct PNSMachineFacts {
    std::optional<std::string> appFullVersion;
    std::optional<std::string> deviceModel;
    std::optional<std::string> computerName;
    std::optional<std::string> osFullVersion;
    std::string languageTag;  // the user's first preferred language, e.g. "zh-TW"

    // From the machine facts of the service layer and the user's settings.
    static PNSMachineFacts current();
};

class PNSMessageJoin : public PNSMessageCommon {
public:
    // Set before initializeDefault.
    std::optional<std::string> pnsId;
    std::optional<std::string> zknetId;
    bool isOwner = false;
    std::optional<std::string> displayName;
    // Made by initStatusInfo when none is set.
    std::optional<PNSStatus> statusInfo;
    // None: PNSMachineFacts::current() at initializeDefault.
    std::optional<PNSMachineFacts> machineFacts;

    // initCommon, initServerInfo, initSysInfo, initUserInfo, initStatusInfo.
    void initializeDefault();
    void initCommon();  // type 3, category 0, messageId 0
    void initServerInfo();
    void initUserInfo();
    void initSysInfo();
    void initStatusInfo();

    // The push service's code of the user's first preferred language.
    std::int64_t getSystemLanguageCode() const;
    // ko 0, en 1, ja 2, Simplified Chinese 3, Traditional Chinese 4, fr 5,
    // es 6, pt 7, anything else 100. A Chinese tag without a script subtag
    // (what a Linux locale name such as zh_TW.UTF-8 gives) is read by its
    // region: CN and SG as Simplified, TW, HK and MO as Traditional.
    static std::int64_t languageCodeForTag(const std::string& tag);

    // The whole message, and the text of each member of "message" from its
    // name to its closing brace.
    std::string getJsonMessage() const;
    std::string getJsonServerInfo() const;
    std::string getJsonUserInfo() const;
    std::string getJsonSysInfo() const;
    std::string getJsonStatus() const;

    const std::optional<PNSServerInfo>& serverInfo() const { return _server_info; }
    const std::optional<PNSUserInfo>& userInfo() const { return _user_info; }
    const std::optional<PNSSysInfo>& sysInfo() const { return _sys_info; }

private:
    const PNSMachineFacts& facts();

    std::optional<PNSServerInfo> _server_info;
    std::optional<PNSUserInfo> _user_info;
    std::optional<PNSSysInfo> _sys_info;
};
