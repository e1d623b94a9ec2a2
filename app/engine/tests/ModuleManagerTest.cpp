// The check frame: host and port tests, timing, codes kept across checks,
// modules made once, and checks that this build does not have.
#include <gtest/gtest.h>

#include <regex>

#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"

namespace {

// Absent text gives false, and because the whole text must be digits, "" gives false too.
bool isDecimal(const std::optional<std::string>& text) {
    return text && std::regex_match(*text, std::regex("[0-9]+"));
}

// A server check whose outcome the test scripts; it records what it saw.
struct ScriptedCheck : ServerCheckModule {
    // The log lives outside the check so the test can still read it after the manager has taken
    // ownership of the check.
    struct Log {
        int made = 0;
        int runs = 0;
        std::optional<std::string> host, port;
    };
    ScriptedCheck(Log& log, std::vector<std::pair<bool, std::string>> outcomes) : log(log), outcomes(std::move(outcomes)) {
        // made counts constructions, which shows whether the manager builds a check once or on
        // every start.
        ++log.made;
    }
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override {
        log.host = host;
        log.port = port;
        // The outcomes cycle with the run count: with three outcomes, runs 0, 1, 2 and 3 use
        // entries 0, 1, 2 and 0.
        const auto [passed, code] = outcomes[static_cast<std::size_t>(log.runs++) % outcomes.size()];
        // Starting and then recording the stopwatch gives the manager a running time to report for
        // this run.
        manager.startStopwatch();
        manager.recordElapsedTime();
        // Only a failure with a nonempty code sets the code, so a pass or a codeless failure
        // leaves the earlier code in place.
        if (!passed && !code.empty()) manager.setModuleErrorCode(code);
        return passed;
    }
    Log& log;
    std::vector<std::pair<bool, std::string>> outcomes;
};

ModuleCollaborators::CheckFactory scripted(ScriptedCheck::Log& log, std::vector<std::pair<bool, std::string>> outcomes) {
    // log is captured by reference and must outlive the manager; outcomes is copied into every
    // check the factory makes.
    return [&log, outcomes] { return std::make_unique<ScriptedCheck>(log, outcomes); };
}

using Start = bool (ModuleManager::*)(const ModuleManager::Text&, const ModuleManager::Text&);

}  // namespace

class ModuleManagerFrame : public ::testing::Test {
protected:
    // Every check here needs the shared data to exist before the manager is built.
    void SetUp() override { CuralisShareData::sharedInstance(); }
};

TEST_F(ModuleManagerFrame, PassingCheckKeepsTheEarlierCode) {
    ScriptedCheck::Log log;
    ModuleCollaborators collaborators;
    // In order: fail with 403, pass, then fail without a code.
    collaborators.authCheck = scripted(log, {{false, "403"}, {true, ""}, {false, ""}});
    ModuleManager manager(collaborators);

    // Before any check runs, both the code and the running time are absent.
    EXPECT_FALSE(manager.moduleErrorCode());
    EXPECT_FALSE(manager.moduleRunningTimeUnitOfMillisecond());

    EXPECT_FALSE(manager.startAuthCheckModule("h", "443"));
    EXPECT_EQ(manager.moduleErrorCode(), "403");
    EXPECT_TRUE(manager.startAuthCheckModule("h", "443"));
    EXPECT_EQ(manager.moduleErrorCode(), "403");
    EXPECT_FALSE(manager.startAuthCheckModule("h", "443"));  // fails without a code of its own
    EXPECT_EQ(manager.moduleErrorCode(), "403");
    EXPECT_TRUE(isDecimal(manager.moduleRunningTimeUnitOfMillisecond()));
    EXPECT_EQ(log.made, 1);  // made on first use and kept
    EXPECT_EQ(log.runs, 3);
}

TEST_F(ModuleManagerFrame, FailureWithoutCodeLeavesCodeAbsent) {
    ScriptedCheck::Log log;
    ModuleCollaborators collaborators;
    collaborators.sessionCheck = scripted(log, {{false, ""}});
    ModuleManager manager(collaborators);
    EXPECT_FALSE(manager.startSessionCheckModule("h", "1"));
    EXPECT_FALSE(manager.moduleErrorCode());
}

TEST_F(ModuleManagerFrame, MissingServerInformation) {
    struct Case {
        const char* name;
        Start start;
        // A pointer to member picks which factory to script, so one loop covers every start
        // method.
        ModuleCollaborators::CheckFactory ModuleCollaborators::*factory;
        ModuleManager::Text host, port;
        std::optional<std::string> code;  // none: the module runs
    };
    const std::optional<std::string> none;
    // Auth needs a host to be present and session a port, but either may be empty. Gateway needs
    // both to be present and nonempty. Update without a host gives 701, and upload without a port
    // gives 801. Proxy ignores both.
    const std::vector<Case> cases = {
        {"auth no host", &ModuleManager::startAuthCheckModule, &ModuleCollaborators::authCheck, none, "1", "401"},
        {"auth empty host runs", &ModuleManager::startAuthCheckModule, &ModuleCollaborators::authCheck, "", "1", none},
        {"session no port", &ModuleManager::startSessionCheckModule, &ModuleCollaborators::sessionCheck, "h", none, "501"},
        {"session empty port runs", &ModuleManager::startSessionCheckModule, &ModuleCollaborators::sessionCheck, "h", "", none},
        {"gateway empty host", &ModuleManager::startGatewayCheckModule, &ModuleCollaborators::gatewayCheck, "", "1", "601"},
        {"gateway empty port", &ModuleManager::startGatewayCheckModule, &ModuleCollaborators::gatewayCheck, "h", "", "601"},
        {"gateway no host", &ModuleManager::startGatewayCheckModule, &ModuleCollaborators::gatewayCheck, none, "1", "601"},
        {"update no host", &ModuleManager::startUpdateCheckModule, &ModuleCollaborators::updateCheck, none, none, "701"},
        {"upload no port", &ModuleManager::startUploadCheckModule, &ModuleCollaborators::uploadCheck, "h", none, "801"},
        {"upload empty both runs", &ModuleManager::startUploadCheckModule, &ModuleCollaborators::uploadCheck, "", "", none},
        {"proxy never reads them", &ModuleManager::startProxyCheckModule, &ModuleCollaborators::proxyCheck, none, none, none},
    };
    for (const auto& c : cases) {
        ScriptedCheck::Log log;
        ModuleCollaborators collaborators;
        collaborators.*(c.factory) = scripted(log, {{true, ""}});
        ModuleManager manager(collaborators);
        // The preset "77" shows that a case refused before the check leaves the time untouched.
        manager.setModuleRunningTimeUnitOfMillisecond("77");

        // The start method is called through the member pointer with the case's host and port.
        const bool passed = (manager.*(c.start))(c.host, c.port);
        if (c.code) {
            EXPECT_FALSE(passed) << c.name;
            EXPECT_EQ(manager.moduleErrorCode(), c.code) << c.name;
            EXPECT_EQ(log.runs, 0) << c.name;
            EXPECT_EQ(manager.moduleRunningTimeUnitOfMillisecond(), "77") << c.name;  // not timed
        } else {
            EXPECT_TRUE(passed) << c.name;
            EXPECT_EQ(log.runs, 1) << c.name;
            EXPECT_EQ(log.host, c.host) << c.name;
            EXPECT_EQ(log.port, c.port) << c.name;
        }
    }
}

TEST_F(ModuleManagerFrame, PushNeedsHostAndPort) {
    ScriptedCheck::Log log;
    ModuleCollaborators collaborators;
    collaborators.pushCheck = scripted(log, {{true, ""}});
    ModuleManager manager(collaborators);
    // It is preset to true so the test can show that a refused push clears it.
    manager.setMqttMessageReceiveSuccess(true);
    // An empty host is refused with 304 even though a port is given, and the check never runs.
    manager.startPushCheckModule("", "8883");
    EXPECT_EQ(manager.moduleErrorCode(), "304");
    EXPECT_FALSE(manager.mqttMessageReceiveSuccess());
    EXPECT_EQ(log.runs, 0);
}
