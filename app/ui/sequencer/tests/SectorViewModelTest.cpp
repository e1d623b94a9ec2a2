// One check through a sector view model: the rows it fills and the code
// fix-ups, for both kinds of sector.
#include <gtest/gtest.h>

#include "SequencerFixture.h"
#include "checks/AdminInfo.h"
#include "model/CuralisShareData.h"

using namespace seqtest;

namespace {

// Nine sector slots, all empty except the given sector, which holds one item whose url and port
// may each be nullopt.
ModuleServerInfoList oneItem(DiagnosticSectorList sector, std::optional<std::string> url,
                             std::optional<std::string> port)
{
    ModuleServerInfoList list;
    list.moduleServerInfoList.resize(9);
    list.moduleServerInfoList[static_cast<std::size_t>(sector)].push_back(ServerInfo{url, port});
    return list;
}

// One row of the table in RowsForPassAndFailureOfEachKind: the outcome the runner is scripted with
// and the proxy state set before the check, followed by the texts the log row must carry.
struct Case {
    DiagnosticSectorList sector;
    bool passed;
    std::optional<std::string> code;
    std::int64_t proxyState;
    // expected
    std::string result;
    std::string content;
    std::string port;
    std::string solution;  // content of the second result row; empty: no result rows
};

class SectorViewModelTest : public ::testing::Test {
protected:
    // Resets the shared singletons that these tests change, since their state outlives a test: no
    // proxy, admin type 0, and a runner with no scripted outcomes, so every check passes.
    void SetUp() override
    {
        CuralisShareData::sharedInstance().setSystemProxyType(CuralisShareData::ProxyNone);
        AdminInfo::sharedInstance().setAdminType(0);
        runner = std::make_shared<ScriptedRunner>();
    }
    std::shared_ptr<ScriptedRunner> runner;
};

}  // namespace

TEST_F(SectorViewModelTest, RowsForPassAndFailureOfEachKind)
{
    using D = DiagnosticSectorList;
    // In this table, proxy state 2 turns a failing server sector's code into 201 (Update's 703),
    // while state 1 leaves Upload's 804 as it is; a local sector keeps its code under state 2
    // (Agent's 301), and a failure with no code shows 999 in either kind.
    const Case cases[] = {
        // server sectors show the masked host and the port
        {D::Auth, true, std::nullopt, 0, "OK", "login********", "443", ""},
        {D::Auth, false, std::string("402"), 0, "Error(402)", "login********", "443", "ERROR_CODE_402"},
        {D::Session, false, std::nullopt, 0, "Error(999)", "login********", "443", "ERROR_CODE_999"},
        {D::Update, false, std::string("703"), 2, "Error(201)", "login********", "443", "ERROR_CODE_201"},
        {D::Upload, false, std::string("804"), 1, "Error(804)", "login********", "443", "ERROR_CODE_804"},
        // local sectors show their messages and leave the port unset
        {D::Agent, true, std::nullopt, 0, "OK", "LOG_LOCAL_MSG_FOUND", "<unset>", ""},
        {D::Agent, false, std::string("301"), 2, "Error(301)", "LOG_LOCAL_MSG_NOT_FOUND", "<unset>", "ERROR_CODE_301"},
        {D::System, false, std::nullopt, 0, "Error(999)", "LOG_LOCAL_MSG_SYSINFO_PARTIAL", "<unset>", "ERROR_CODE_999"},
        {D::System, true, std::nullopt, 0, "OK", "LOG_LOCAL_MSG_SYSINFO_OK", "<unset>", ""},
        {D::Admin, true, std::nullopt, 0, "OK", "LOG_LOCAL_MSG_ID_ADMIN", "<unset>", ""},
        {D::Admin, false, std::string("101"), 0, "Error(101)", "LOG_LOCAL_MSG_ID_USER", "<unset>", "ERROR_CODE_101"},
        {D::Proxy, true, std::nullopt, 0, "OK", "LOG_LOCAL_MSG_PROXY_NOTUSE", "<unset>", ""},
        {D::Proxy, true, std::nullopt, 1, "OK", "LOG_LOCAL_MSG_PROXY_USE", "<unset>", ""},
        {D::Proxy, false, std::string("201"), 2, "Error(201)", "LOG_LOCAL_MSG_PROXY_NOTUSE", "<unset>", "ERROR_CODE_201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DiagnosticSectors::rawValue(c.sector) + (c.passed ? " pass" : " fail"));
        CuralisShareData::sharedInstance().setSystemProxyType(c.proxyState);
        // Every case uses the host login.example.com, which server sectors show as login********
        // because its last label is com.
        auto list = oneItem(c.sector, std::string("login.example.com"), std::string("443"));
        // Each case is a new view model's first check.
        runner = std::make_shared<ScriptedRunner>();
        // The duration "37" must come back as "37ms" in the row; the key uses index 0 because a
        // fresh runner counts this as the sector's first call.
        runner->outcomes[{c.sector, 0}] = Outcome{c.passed, c.code, "37", {}};
        SectorViewModel fresh(c.sector, runner);
        // An empty model goes in, so every field asserted below was filled by checkModule.
        DiagnosisDataModel model = fresh.checkModule(DiagnosticSectors::index(c.sector), 0, list, {});

        const auto& row = model.diagnosisLogContent;
        EXPECT_EQ(model.isSuccess, c.passed);
        EXPECT_EQ(row.result, c.result);
        EXPECT_EQ(row.content, c.content);
        // Local sectors leave port as nullopt, which value_or turns into "<unset>".
        EXPECT_EQ(row.port.value_or("<unset>"), c.port);
        EXPECT_EQ(row.diagnosisDuration, "37ms");
        EXPECT_EQ(row.checkedModule, DiagnosticSectors::rawValue(c.sector));
        EXPECT_EQ(row.additionalInfo, "");
        // A passing check adds no result rows; a failing one adds exactly two: the failure,
        // carrying the log row's content, and the solution row, carrying the text of the fixed
        // code.
        if (c.solution.empty()) {
            EXPECT_TRUE(model.diagnosisResultContent.empty());
        } else {
            ASSERT_EQ(model.diagnosisResultContent.size(), 2u);
            EXPECT_EQ(model.diagnosisResultContent[0].result, "Error");
            EXPECT_EQ(model.diagnosisResultContent[0].content, c.content);
            EXPECT_EQ(model.diagnosisResultContent[1].result, "LOG_RESULT_SOLUTION");
            EXPECT_EQ(model.diagnosisResultContent[1].content, c.solution);
            // The fixed code stays on the manager.
            EXPECT_EQ(fresh.moduleManager().moduleErrorCode(), c.solution.substr(std::string("ERROR_CODE_").size()));
        }
    }
}

// A check that knows more of its failure than its code (the Update check's
// refused folder) puts it in the item's note; the next check starts without it.
TEST_F(SectorViewModelTest, WhatACheckKnowsOfItsFailureIsTheItemsNote)
{
    using D = DiagnosticSectorList;
    // Two Update items, so the second checkModule call gets the runner's outcome index 1.
    auto list = oneItem(D::Update, std::string("login.example.com"), std::string("443"));
    list.moduleServerInfoList[static_cast<std::size_t>(D::Update)].push_back(
        ServerInfo{std::string("login.example.com"), std::string("443")});
    SectorViewModel model(D::Update, runner);
    const std::string note = "no private folder for the update files: /tmp/curalis-1000: owned by another user";
    // The during hook runs inside runCheck, so the note is left on the manager while the check is
    // still running.
    runner->outcomes[{D::Update, 0}] = Outcome{false, std::string("703"), "37",
                                               [&] { model.moduleManager().setModuleErrorNote(note); }};
    runner->outcomes[{D::Update, 1}] = Outcome{false, std::string("702"), "37", {}};
    const auto first = model.checkModule(DiagnosticSectors::index(D::Update), 0, list, {});
    EXPECT_EQ(first.diagnosisLogContent.result, "Error(703)");
    EXPECT_EQ(first.diagnosisLogContent.additionalInfo, note);
    const auto second = model.checkModule(DiagnosticSectors::index(D::Update), 1, list, {});
    EXPECT_EQ(second.diagnosisLogContent.result, "Error(702)");
    // The second row's empty note shows that checkModule does not carry the first item's note over
    // to the next check.
    EXPECT_EQ(second.diagnosisLogContent.additionalInfo, "");
}

TEST_F(SectorViewModelTest, AFailureWithoutCodeDoesNotReuseTheLastFailuresCode)
{
    AuthViewModel vm(runner);
    auto list = oneItem(DiagnosticSectorList::Auth, std::string("a.b.c"), std::string("443"));
    runner->outcomes[{DiagnosticSectorList::Auth, 0}] = Outcome{false, std::string("403"), "12", {}};
    runner->outcomes[{DiagnosticSectorList::Auth, 1}] = Outcome{false, std::nullopt, "12", {}};
    // The runner counts calls per sector on its own, so both calls pass item 0 yet get outcomes 0
    // and 1; the second has no code, and 999 shows that the 403 left on the manager by the first
    // call is not reused.
    EXPECT_EQ(vm.checkAuthModule(3, 0, list, {}).diagnosisLogContent.result, "Error(403)");
    EXPECT_EQ(vm.checkAuthModule(3, 0, list, {}).diagnosisLogContent.result, "Error(999)");
}

TEST_F(SectorViewModelTest, ServerSectorsPassEmptyTextsForAMissingItem)
{
    SessionViewModel vm(runner);
    auto list = oneItem(DiagnosticSectorList::Session, std::nullopt, std::nullopt);
    vm.checkSessionModule(4, 0, list, {});
    ASSERT_EQ(runner->calls.size(), 1u);
    // Both fields were nullopt in the list, yet the runner receives empty strings.
    EXPECT_EQ(runner->calls[0].second.url, "");
    EXPECT_EQ(runner->calls[0].second.port, "");
}

TEST_F(SectorViewModelTest, AdminSuccessTextFollowsTheMembership)
{
    AdminViewModel vm(runner);
    auto list = oneItem(DiagnosticSectorList::Admin, std::nullopt, std::nullopt);
    // Admin type 1 gives the user message even though the check passes; type 5 leaves the content
    // unset.
    AdminInfo::sharedInstance().setAdminType(1);
    EXPECT_EQ(vm.checkAdminModule(0, 0, list, {}).diagnosisLogContent.content, "LOG_LOCAL_MSG_ID_USER");
    AdminInfo::sharedInstance().setAdminType(5);
    EXPECT_FALSE(vm.checkAdminModule(0, 0, list, {}).diagnosisLogContent.content.has_value());
}
