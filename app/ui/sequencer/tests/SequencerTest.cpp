// One run of the sequencer against a scripted runner and a recording
// delegate: what the window is told, in what order.
#include <gtest/gtest.h>

#include <algorithm>

#include "SequencerFixture.h"
#include "model/CuralisShareData.h"

using namespace seqtest;

namespace {

class SequencerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // English makes the run read the "en" list, and no proxy means nothing is skipped; SetUp
        // also replaces the runner, which matters for tests that call it again.
        CuralisShareData::sharedInstance().setAppLanguage(CuralisShareData::LanguageEnglish);
        CuralisShareData::sharedInstance().setSystemProxyType(CuralisShareData::ProxyNone);
        runner = std::make_shared<ScriptedRunner>();
    }

    void useLists(const Lists& lists, const std::string& language = "en")
    {
        writeServerList(dir / "kldsvrex.plist", {{language, lists}});
    }

    // The resource lookup answers only two names: the server list when withList is set, and the
    // upload image when imageAvailable was true at this call, since it is captured by value; every
    // other name gets nullopt.
    std::unique_ptr<MainViewModel> makeSequencer(bool withList = true)
    {
        auto path = dir / "kldsvrex.plist";
        auto image = curalis::testing::bundleDir() / "Resources" / "kldreset.jpg";
        auto vm = std::make_unique<MainViewModel>(
            runner, [path, image, withList, withImage = imageAvailable](const std::string& name, const std::string& type)
                        -> std::optional<std::filesystem::path> {
                if (withList && name == "kldsvrex" && type == "plist")
                    return path;
                if (withImage && name == "kldreset" && type == "jpg")
                    return image;
                return std::nullopt;
            });
        vm->setDelegate(&delegate);
        return vm;
    }

    // Uses a row's result, or its category when the result is unset, so rows without a result
    // still appear by name.
    std::vector<std::string> rowResults() const
    {
        std::vector<std::string> out;
        for (const auto& r : delegate.logRows)
            out.push_back(r.result.value_or(r.checkedModule.value_or("<none>")));
        return out;
    }

    curalis::testing::TempDir dir{"curalis-seq"};
    std::shared_ptr<ScriptedRunner> runner;
    RecordingDelegate delegate;
    bool imageAvailable = true;  // the upload check's test image in the bundle
};

const std::array<DiagnosticStatus, 9> allCompleted = {
    DiagnosticStatus::Completed, DiagnosticStatus::Completed, DiagnosticStatus::Completed,
    DiagnosticStatus::Completed, DiagnosticStatus::Completed, DiagnosticStatus::Completed,
    DiagnosticStatus::Completed, DiagnosticStatus::Completed, DiagnosticStatus::Completed};

}  // namespace

TEST_F(SequencerTest, AllItemsPassReportProgressStepsAndOneSuccessRow)
{
    // 12 items in all.
    useLists(listsWithCounts({1, 1, 1, 2, 2, 2, 1, 1, 1}));
    auto vm = makeSequencer();
    vm->startDiagnosis();

    EXPECT_EQ(delegate.steps, allCompleted);
    // One entry per item, k/12 of 100, then a second 100 after the last item, 13 in all; e.g. item
    // 1 gives 8.333334 and item 3 gives 25.
    const std::vector<float> expected = {
        1 / 12.0f * 100, 2 / 12.0f * 100, 3 / 12.0f * 100, 4 / 12.0f * 100, 5 / 12.0f * 100,  6 / 12.0f * 100,
        7 / 12.0f * 100, 8 / 12.0f * 100, 9 / 12.0f * 100, 10 / 12.0f * 100, 11 / 12.0f * 100, 100.0f, 100.0f};
    ASSERT_EQ(delegate.progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ(delegate.progress[i], expected[i]) << i;
    EXPECT_FLOAT_EQ(delegate.progress[2], 25.0f);
    EXPECT_FLOAT_EQ(delegate.progress[0], 8.333334f);

    // Per sector: a group row, then per item "Running" and the check's row.
    const std::vector<std::string> firstRows = {"group", "Running", "OK", "group", "Running", "OK"};
    const auto results = rowResults();
    ASSERT_GE(results.size(), firstRows.size());
    EXPECT_TRUE(std::equal(firstRows.begin(), firstRows.end(), results.begin()));
    // Nine group rows, one per sector, and twelve OK rows, one per item.
    EXPECT_EQ(std::count(results.begin(), results.end(), "group"), 9);
    EXPECT_EQ(std::count(results.begin(), results.end(), "OK"), 12);

    // Every item passed, so the only result row is the success row, with an empty category.
    ASSERT_EQ(delegate.resultRows.size(), 1u);
    EXPECT_EQ(delegate.resultRows[0].result, "OK");
    EXPECT_EQ(delegate.resultRows[0].checkedModule, "");
    EXPECT_EQ(delegate.resultRows[0].content, "REPORT_MSG_SUCCESS");
    // The button reset is the last report of the run.
    EXPECT_EQ(delegate.events.back(), "setUI |CMD_BTN_TITLE_START|save");
    // One runner call per item: 1+1+1+2+2+2+1+1+1 = 12.
    EXPECT_EQ(runner->calls.size(), 12u);
}

TEST_F(SequencerTest, SkippedItemsShowAnEmptyRowAndAddNoResultRows)
{
    using D = DiagnosticSectorList;
    using S = DiagnosticStatus;
    struct Case {
        const char* name;
        bool proxyFails;
        bool uploadImage;
        std::vector<D> skipped;
        size_t resultRows;  // the failed Proxy check's own two, nothing for a skipped item
    };
    // When the Proxy check fails and leaves the proxy state failed, the five server sectors are
    // skipped; without the upload image only Upload is skipped.
    const Case cases[] = {
        {"proxy failed", true, true, {D::Auth, D::Session, D::Gateway, D::Update, D::Upload}, 2},
        {"upload image missing", false, false, {D::Upload}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling SetUp again gives each case a fresh runner and proxy state; the member delegate
        // is not reset, so a local delegate replaces it below.
        SetUp();  // a fresh runner and proxy state
        imageAvailable = c.uploadImage;
        useLists(listsWithCounts({1, 1, 1, 1, 1, 1, 1, 2, 1}));
        if (c.proxyFails) {
            runner->proxyStateAfterProxyCheck = CuralisShareData::ProxyFailed;
            runner->outcomes[{D::Proxy, 0}] = Outcome{false, std::string("201"), "12", {}};
        }
        auto vm = makeSequencer();
        // makeSequencer registered the member delegate; this fresh one replaces it, so each case's
        // reports start empty.
        RecordingDelegate rec;
        vm->setDelegate(&rec);
        vm->startDiagnosis();

        auto isSkipped = [&](D sector) { return std::count(c.skipped.begin(), c.skipped.end(), sector) != 0; };
        std::vector<D> ran;
        for (const auto& call : runner->calls)
            ran.push_back(call.first);
        std::vector<D> expectedRuns;
        for (std::size_t i = 0; i < 9; ++i) {
            const D sector = DiagnosticSectors::allCases[i];
            // Upload holds two items in these lists, so it runs twice when it is not skipped.
            if (!isSkipped(sector))
                expectedRuns.insert(expectedRuns.end(), sector == D::Upload ? 2 : 1, sector);
            // A skipped sector ends in Error, and so does the failing Proxy step itself.
            const bool failed = isSkipped(sector) || (c.proxyFails && sector == D::Proxy);
            EXPECT_EQ(rec.steps[i], failed ? S::Error : S::Completed) << i;
        }
        EXPECT_EQ(ran, expectedRuns);

        // Every item of a skipped sector: its "Running" row, then a row with no field set.
        int emptyRows = 0;
        // Stops one row short of the end so that next stays in range; each Running row is judged
        // by the row after it.
        for (std::size_t r = 0; r + 1 < rec.logRows.size(); ++r) {
            const auto& row = rec.logRows[r];
            const auto& next = rec.logRows[r + 1];
            const bool nextEmpty = !next.checkedModule && !next.diagnosisTime && !next.content && !next.port &&
                                   !next.diagnosisDuration && !next.result && !next.additionalInfo;
            if (row.result != "Running")
                continue;
            const auto sector = DiagnosticSectors::fromRawValue(row.checkedModule.value_or(""));
            ASSERT_TRUE(sector.has_value());
            EXPECT_EQ(nextEmpty, isSkipped(*sector)) << describe(row);
            emptyRows += nextEmpty ? 1 : 0;
        }
        // Upload's two items give two empty rows when it is skipped: 5 + 1 = 6 in the proxy case,
        // and 1 + 1 = 2 without the image.
        EXPECT_EQ(emptyRows, static_cast<int>(c.skipped.size()) + (isSkipped(D::Upload) ? 1 : 0));
        EXPECT_EQ(rec.resultRows.size(), c.resultRows);
        EXPECT_TRUE(std::none_of(rec.resultRows.begin(), rec.resultRows.end(),
                                 [](const auto& r) { return r.result == "OK"; }));
        // Skipped items still count for the progress.
        EXPECT_FLOAT_EQ(rec.progress.front(), 100.0f / 10.0f);
        // Ten items each count, so the first entry is 10 and there are ten item entries plus the
        // closing 100, 11 in all.
        EXPECT_EQ(rec.progress.size(), 11u);
    }
}

TEST_F(SequencerTest, ProxyFailureOfAnEarlierRunDoesNotSkipTheNextRun)
{
    useLists(listsWithCounts({1, 1, 1, 1, 1, 1, 1, 1, 1}));
    // A failed proxy state left from before the run skips nothing: all nine items run and pass.
    CuralisShareData::sharedInstance().setSystemProxyType(CuralisShareData::ProxyFailed);
    auto vm = makeSequencer();
    vm->startDiagnosis();
    EXPECT_EQ(delegate.steps, allCompleted);
    EXPECT_EQ(runner->calls.size(), 9u);
}

TEST_F(SequencerTest, EmptySectorsShowTheirCodeAndFailWithoutRunning)
{
    // Only Agent has an item.
    useLists(listsWithCounts({0, 0, 1, 0, 0, 0, 0, 0, 0}));
    auto vm = makeSequencer();
    vm->startDiagnosis();

    // The code each empty sector is expected to show, in sector order; the entry at index 2
    // belongs to Agent, which has an item, and is not checked.
    const std::array<const char*, 9> codes = {"304", "304", "304", "401", "501", "601", "701", "801", "304"};
    for (std::size_t s = 0; s < 9; ++s) {
        if (s == 2) {
            EXPECT_EQ(delegate.steps[s], DiagnosticStatus::Completed);
            continue;
        }
        // An empty sector goes straight to Error, with no Running status before it.
        EXPECT_EQ(delegate.stepHistory[s], std::vector<DiagnosticStatus>{DiagnosticStatus::Error}) << s;
        const std::string result = std::string("Error(") + codes[s] + ")";
        const std::string category = DiagnosticSectors::rawValue(DiagnosticSectors::allCases[s]);
        auto row = std::find_if(delegate.logRows.begin(), delegate.logRows.end(),
                                [&](const auto& r) { return r.checkedModule == category && r.result; });
        ASSERT_NE(row, delegate.logRows.end()) << s;
        EXPECT_EQ(row->result, result);
        EXPECT_EQ(row->content, std::string("ERROR_CODE_") + codes[s]);
    }
    // Empty lists do not withhold the success row: no item failed.
    EXPECT_EQ(delegate.resultRows.back().result, "OK");
    // Only Agent's one item counts: 1/1 gives 100, then the closing 100 follows.
    EXPECT_EQ(delegate.progress, (std::vector<float>{100.0f, 100.0f}));
}

TEST_F(SequencerTest, StopDuringAGatewayItemEndsTheRunAtTheNextPoll)
{
    useLists(listsWithCounts({1, 1, 1, 1, 1, 3, 1, 1, 1}));
    // operator[] creates a default, passing outcome for Gateway's first item and sets only its
    // hook, which presses Stop while that check runs.
    runner->outcomes[{DiagnosticSectorList::Gateway, 0}].during = [this] { delegate.cancelled = true; };
    auto vm = makeSequencer();
    vm->startDiagnosis();

    // The running check finished and showed its row; the next Gateway item
    // shows "Stop"; nothing later.
    EXPECT_EQ(runner->calls.back().first, DiagnosticSectorList::Gateway);
    // Only the first of Gateway's three items ran; the poll before the second saw the cancel.
    EXPECT_EQ(std::count_if(runner->calls.begin(), runner->calls.end(),
                            [](const auto& c) { return c.first == DiagnosticSectorList::Gateway; }),
              1);
    EXPECT_EQ(delegate.logRows.back().result, "Stop");
    EXPECT_EQ(delegate.logRows.back().checkedModule, "LOG_CATEGORY_RELAY");
    EXPECT_EQ(delegate.steps[5], DiagnosticStatus::Error);
    // Sectors after the stop never get a status report and stay Initial.
    for (std::size_t s = 6; s < 9; ++s)
        EXPECT_EQ(delegate.steps[s], DiagnosticStatus::Initial);
    // A stopped run resets the button with saving off and never adds the success row.
    EXPECT_EQ(delegate.events.back(), "setUI |CMD_BTN_TITLE_START|nosave");
    EXPECT_TRUE(std::none_of(delegate.resultRows.begin(), delegate.resultRows.end(),
                             [](const auto& r) { return r.result == "OK"; }));
}

TEST_F(SequencerTest, StopAfterASectorPassesEmptySectorsUntilTheNextItem)
{
    // Stop during Session's only item; Gateway and Update are empty, Upload has an item.
    useLists(listsWithCounts({1, 1, 1, 1, 1, 0, 0, 1, 1}));
    // Session completes; Gateway and Update are empty, so they still fail with their codes,
    // because no item is polled for the stop until Upload's first.
    runner->outcomes[{DiagnosticSectorList::Session, 0}].during = [this] { delegate.cancelled = true; };
    auto vm = makeSequencer();
    vm->startDiagnosis();

    EXPECT_EQ(delegate.steps[4], DiagnosticStatus::Completed);
    EXPECT_EQ(delegate.steps[5], DiagnosticStatus::Error);  // empty
    EXPECT_EQ(delegate.steps[6], DiagnosticStatus::Error);  // empty
    EXPECT_EQ(delegate.steps[7], DiagnosticStatus::Error);  // stopped at its first item
    EXPECT_EQ(delegate.steps[8], DiagnosticStatus::Initial);
    EXPECT_EQ(delegate.logRows.back().result, "Stop");
    EXPECT_EQ(delegate.logRows.back().checkedModule, "LOG_CATEGORY_UPLOAD");
}

TEST_F(SequencerTest, StopDuringTheLastItemIsNeverSeen)
{
    useLists(listsWithCounts({1, 1, 1, 1, 1, 1, 1, 1, 1}));
    // The cancel comes during the last sector's only item, and no poll follows it, so the run
    // completes as if it had never been stopped.
    runner->outcomes[{DiagnosticSectorList::System, 0}].during = [this] { delegate.cancelled = true; };
    auto vm = makeSequencer();
    vm->startDiagnosis();
    EXPECT_EQ(delegate.steps, allCompleted);
    EXPECT_EQ(delegate.resultRows.back().result, "OK");
    EXPECT_EQ(delegate.events.back(), "setUI |CMD_BTN_TITLE_START|save");
}

TEST_F(SequencerTest, MissingServerListGivesOnlyTheAlert)
{
    auto vm = makeSequencer(/*withList=*/false);
    vm->startDiagnosis();
    // Without the list, the run reports only the alert and the button reset: no step, log row or
    // progress.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"alert COMMON_SERVER_LIST_EMPTY|",
                                                         "setUI |CMD_BTN_TITLE_START|save"}));
}

TEST_F(SequencerTest, UnreadableServerListGivesTheAlertToo)
{
    // A file that exists but does not parse ends the same way, before any check runs.
    curalis::testing::writeFile(dir / "kldsvrex.plist", "not a property list");
    auto vm = makeSequencer();
    vm->startDiagnosis();
    EXPECT_EQ(delegate.events.front(), "alert COMMON_SERVER_LIST_EMPTY|");
    EXPECT_TRUE(runner->calls.empty());
}

TEST_F(SequencerTest, UnknownLanguageReadsTheEnglishList)
{
    writeServerList(dir / "kldsvrex.plist",
                    {{"en", listsWithCounts({1, 1, 1, 1, 1, 1, 1, 1, 1})}, {"ko", listsWithCounts({0, 0, 0, 0, 0, 0, 0, 0, 0})}});
    // An unknown language value falls back to the "en" list, which has one item per sector, not
    // the "ko" list, whose sectors are all empty.
    CuralisShareData::sharedInstance().setAppLanguage(7);
    auto vm = makeSequencer();
    vm->startDiagnosis();
    EXPECT_EQ(runner->calls.size(), 9u);
    EXPECT_EQ(delegate.steps, allCompleted);
}

TEST_F(SequencerTest, PlaceholderItemShowsNoTargetAndMaskedHostsOtherwise)
{
    Lists lists = listsWithCounts({0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The placeholder item shows an empty target and port in its Running row, while a real host is
    // masked as login******** and keeps its port.
    lists["Admin"] = {"placeholder:00"};
    lists["Auth"] = {"login.example.com:443"};
    useLists(lists);
    auto vm = makeSequencer();
    vm->startDiagnosis();

    auto running = [&](const std::string& category) {
        return *std::find_if(delegate.logRows.begin(), delegate.logRows.end(), [&](const auto& r) {
            return r.checkedModule == category && r.result == "Running";
        });
    };
    EXPECT_EQ(running("LOG_CATEGORY_USER").content, "");
    EXPECT_EQ(running("LOG_CATEGORY_USER").port, "");
    EXPECT_EQ(running("LOG_CATEGORY_LOGIN").content, "login********");
    EXPECT_EQ(running("LOG_CATEGORY_LOGIN").port, "443");
}

TEST_F(SequencerTest, SecondRunStartsAfreshAndCountsMatchTheLists)
{
    useLists(listsWithCounts({2, 1, 1, 1, 1, 1, 1, 1, 1}));
    auto vm = makeSequencer();
    vm->startDiagnosis();
    ASSERT_TRUE(vm->groupDataCount().has_value());
    // groupDataCount holds the per-sector counts as text, with "2" for the first sector;
    // totalDataNum is their sum, 2 + 8 = 10.
    EXPECT_EQ(vm->groupDataCount()->front(), "2");
    EXPECT_EQ(vm->totalDataNum(), 10);

    // The second run reads the rewritten file again, so its counts total 9 instead of 10.
    useLists(listsWithCounts({1, 1, 1, 1, 1, 1, 1, 1, 1}));
    RecordingDelegate second;
    vm->setDelegate(&second);
    vm->startDiagnosis();
    EXPECT_EQ(vm->totalDataNum(), 9);
    EXPECT_EQ(second.steps, allCompleted);
    // The first progress entry of the second run is 1/9 of 100, so nothing is carried over from
    // the 10-item run.
    EXPECT_FLOAT_EQ(second.progress.front(), 100.0f / 9.0f);
}
