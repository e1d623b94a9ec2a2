// What the checks write to the log: the lines, their levels and codes, and
// that a failed server is named only in Base64.
#include <gtest/gtest.h>

#include <mutex>

#include "IntegrationLogger.h"
#include "LogForwardingSink.h"
#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"
#include "model/ModuleLog.h"

namespace {

// Collects every record the shared logger forwards.
class CapturingSink : public LogForwardingSink {
public:
    // Always reports itself connected. Each record is appended under the mutex so that records()
    // can copy the list while delivery is still going on.
    bool isConnected() const override { return true; }
    void sendLogRecord(const std::string&, const std::string& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    // Returns a copy made under the lock, so callers can walk it without holding the mutex.
    std::vector<std::string> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

class ModuleLog : public ::testing::Test {
protected:
    // The shared data is created before the sink is attached; the ModuleLogBeforeStart test shows
    // that lines logged before it exists never reach a sink.
    void SetUp() override {
        CuralisShareData::sharedInstance();
        IntegrationLogger::sharedInstance()->setForwardingSink(sink_);
    }
    // Detaching the sink keeps later tests' lines out of this fixture's list.
    void TearDown() override { IntegrationLogger::sharedInstance()->setForwardingSink(nullptr); }

    // The records so far, as "<level letter>|<code>|<message>".
    std::vector<std::string> lines() {
        // Draining first makes records that were queued but not yet delivered part of the result.
        IntegrationLogger::sharedInstance()->drainForwarding();
        std::vector<std::string> lines;
        for (const auto& record : sink_->records()) {
            // [S|...|<L>|<time>|<code>|<message>|E]\n: the level is the field
            // before the time stamp, which is the only one with a ":" in it.
            std::vector<std::string> fields;
            // Each bar ends one field, so the tail after the last bar ("E]\n") is never pushed.
            // For example, "[S|x|I|12:00|301|msg|E]\n" gives "[S", "x", "I", "12:00", "301",
            // "msg": back() is "msg", size-2 is "301" and size-4 is "I".
            std::string::size_type start = 0, bar;
            while ((bar = record.find('|', start)) != std::string::npos) {
                fields.push_back(record.substr(start, bar - start));
                start = bar + 1;
            }
            // A record with fewer than four fields cannot hold level, time stamp, code and
            // message, so it is skipped.
            if (fields.size() < 4) continue;
            const std::string message = fields.back();
            const std::string code = fields[fields.size() - 2];
            const std::string level = fields[fields.size() - 4];
            lines.push_back(level + "|" + code + "|" + message);
        }
        return lines;
    }

    // Only a whole line matches, including any trailing "\n" in the message.
    bool logged(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

}  // namespace

TEST(ModuleLogBeforeStart, LinesBeforeTheSharedDataAreDropped) {
    // Once the shared data exists it cannot be un-made in this process, so the before-case can
    // only be seen when this test runs first.
    if (g_logger.load()) GTEST_SKIP() << "the shared data already exists in this process";
    auto sink = std::make_shared<CapturingSink>();
    IntegrationLogger::sharedInstance()->setForwardingSink(sink);
    moduleLog(1, "0", "before");
    CuralisShareData::sharedInstance();
    moduleLog(1, "0", "after");
    IntegrationLogger::sharedInstance()->drainForwarding();
    IntegrationLogger::sharedInstance()->setForwardingSink(nullptr);
    const auto records = sink->records();
    // Only the line logged after the shared data was created arrives.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("|0|after|E]"), std::string::npos) << records[0];
}

// The expected texts are the Base64 of "host:port", with an absent port written as "(null)".
TEST_F(ModuleLog, FailedServerIsNamedOnlyInBase64) {
    struct Case {
        ModuleManager::Text host, port;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"login.example.test", "443", "bG9naW4uZXhhbXBsZS50ZXN0OjQ0Mw=="},
        {"\xec\x84\x9c\xeb\xb2\x84.example", "8443", "7ISc67KELmV4YW1wbGU6ODQ0Mw=="},  // UTF-8 bytes
        {"h", std::nullopt, "aDoobnVsbCk="},                                           // "h:(null)"
    };
    ModuleManager manager;
    for (const auto& c : cases) {
        // Each server is logged twice, to show that its encoding does not change between calls.
        manager.serverConnectionFailLoggerWithUrl(c.host, c.port);
        manager.serverConnectionFailLoggerWithUrl(c.host, c.port);
    }
    const auto all = lines();
    // Two lines per case, in call order, so all[2*i] and all[2*i+1] belong to case i.
    ASSERT_EQ(all.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string expected = "I|0|[ModuleManager] Failed Server Information " + cases[i].encoded;
        EXPECT_EQ(all[2 * i], expected);
        EXPECT_EQ(all[2 * i + 1], expected);  // the same server always reads the same
    }
    // No host name may appear in plain text in any line.
    for (const auto& line : all) EXPECT_EQ(line.find("example"), std::string::npos) << line;
}

TEST_F(ModuleLog, LocalCheckLines) {
    ModuleCollaborators collaborators;
    // Pointing at a nonexistent installation and systemctl path makes the check report code 301
    // and an empty running-app list.
    collaborators.agentInfo = [] {
        return std::make_unique<AgentInfo>(AgentInstallation("/nonexistent"), "/nonexistent/systemctl");
    };
    ModuleManager manager(collaborators);
    manager.startAgentCheckModule();
    EXPECT_TRUE(logged("I|0|[ModuleManager] Agent Check Module Start"));
    EXPECT_TRUE(logged("I|301|[ModuleManager] Agnet is not installed"));
    EXPECT_TRUE(logged("I|0|[ModuleManager] running app : \n"));

    AdminInfo admin({"nosuchgroup"});
    // The group named in the constructor does not exist, so the lookup failure is what gets
    // logged.
    admin.checkAdminForUser(0);
    EXPECT_TRUE(logged("I|0|[AdminInfoModule] Failed to get admin group: no group named nosuchgroup"));
}

