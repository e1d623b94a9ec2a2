/*
 * Drives one diagnosis run over the nine sectors. startDiagnosis first calls initDiagnosisInfo,
 * which resets counters and flags and loads the bundled server list of the app language into
 * per-sector item lists, per-sector counts and a total; without a readable list the run ends with
 * an alert. Each sector then writes a group row, writes error rows if it has no items, and runs
 * its items through runItem. runItem polls for a stop, gates server checks on the shared proxy
 * state, and forwards the view model's rows and progress. currentGroupNum_ and the two success
 * flags are shared state stepped in that order.
 */
#include "MainViewModel.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "Bundle.h"
#include "Clock.h"
#include "ServerUrlFormatter.h"
#include "WindowLogger.h"
#include "localizable.h"
#include "model/CuralisData.h"
#include "model/CuralisShareData.h"

namespace {

// Name and type of the bundled server-list resource, handed to the ResourceLocator.
const char* const kServerListName = "kldsvrex";
const char* const kServerListType = "plist";

// Sectors that reach a server and are skipped while the proxy is failing.
bool isGated(DiagnosticSectorList sector)
{
    // Admin, Proxy, Agent and System are not gated and run whatever the proxy state is.
    switch (sector) {
    case DiagnosticSectorList::Auth:
    case DiagnosticSectorList::Session:
    case DiagnosticSectorList::Gateway:
    case DiagnosticSectorList::Update:
    case DiagnosticSectorList::Upload:
        return true;
    default:
        return false;
    }
}

// Accepts only a whole non-negative decimal: "12" gives 12, while "", "-1", "3x" and out-of-range
// text give none.
std::optional<std::int64_t> parseCount(const std::string& text)
{
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 0)
        return std::nullopt;
    return value;
}

}  // namespace

// Delegates to the injecting constructor with the ModuleManager runner and a locator over the main
// bundle.
MainViewModel::MainViewModel()
    : MainViewModel(std::make_shared<ModuleManagerCheckRunner>(),
                    [](const std::string& name, const std::string& type) {
                        return curalis::platform::Bundle::main().pathForResource(name, type);
                    })
{
}

MainViewModel::MainViewModel(std::shared_ptr<SectorCheckRunner> runner, ResourceLocator resources)
    : runner_(std::move(runner)),
      resources_(std::move(resources)),
      adminViewModel_(std::make_unique<AdminViewModel>(runner_)),
      proxyViewModel_(std::make_unique<ProxyViewModel>(runner_)),
      agentViewModel_(std::make_unique<AgentViewModel>(runner_)),
      systemViewModel_(std::make_unique<SystemViewModel>(runner_)),
      authViewModel_(std::make_unique<AuthViewModel>(runner_)),
      updateViewModel_(std::make_unique<UpdateViewModel>(runner_)),
      uploadViewModel_(std::make_unique<UploadViewModel>(runner_)),
      sessionViewModel_(std::make_unique<SessionViewModel>(runner_)),
      gatewayViewModel_(std::make_unique<GatewayViewModel>(runner_))
{
    // Stored in sector index order, which differs from the member order; viewModel() indexes this
    // array, so position 3 must be Auth and position 8 System.
    viewModels_ = {adminViewModel_.get(),   proxyViewModel_.get(),  agentViewModel_.get(),
                   authViewModel_.get(),    sessionViewModel_.get(), gatewayViewModel_.get(),
                   updateViewModel_.get(),  uploadViewModel_.get(), systemViewModel_.get()};
}

MainViewModel::~MainViewModel() = default;

void MainViewModel::initDiagnosisInfo()
{
    std::puts("initDiagnosisDataInfo");
    windowLogger().swiftLogLevel(3, "[MainViewModel]", "init Diagnosis Data Info");

    // Counters and flags are reset before any early return below.
    currentGroupNum_ = 0;
    currentDataNum_ = 0;
    moduleAllSuccess_ = true;
    allModuleSuccess_ = true;
    // A proxy failure of an earlier run must not make this run skip its
    // server checks: the Proxy check decides afresh.
    CuralisShareData::sharedInstance().setSystemProxyType(CuralisShareData::ProxyNone);

    CuralisData curalisData;
    // No locator, or no resource found, gives no path, and that counts as a missing list.
    const auto path = resources_ ? resources_(kServerListName, kServerListType) : std::nullopt;
    if (!path) {
        isServerListFileExist_ = false;
        return;
    }
    const auto document = CuralisData::readServerList(*path);
    if (!document) {
        // Present but unreadable: nothing of it can be run, so it counts as
        // missing (the run ends with the server-list alert).
        windowLogger().swiftLogLevel(1, "0", "[MainViewModel] Failed to read local server list file");
        isServerListFileExist_ = false;
        return;
    }

    const std::string language = CuralisData::languageKey(CuralisShareData::sharedInstance().appLanguage());
    ServerListLanguage entry;
    // If the current language has no entry, the failure is logged but loading continues with a
    // default-constructed entry instead of ending the run.
    if (auto it = document->find(language); it != document->end())
        entry = it->second;
    else
        windowLogger().swiftLogLevel(1, "0", "[MainViewModel] Failed to read local server list file");

    diagnosisData_ = std::make_shared<DiagnosisPlistData>(curalisData.plistDataForCuralisData(entry));
    // Cleared before refilling, so the nine lists, indexed by sector, never mix with an earlier
    // load.
    moduleServerInfoList_.moduleServerInfoList.clear();
    for (std::size_t i = 0; i < DiagnosticSectors::count; ++i)
        moduleServerInfoList_.moduleServerInfoList.push_back(diagnosisData_->sectorList(i));

    // Counts and total come from separate conversions of the same entry; itemCount reconciles the
    // counts with the actual lists.
    groupDataCount_ = CuralisData::rtnNumberOfDataPerGroup(curalisData.plistDataToCuralisData(entry));
    totalDataNum_ = curalisData.rtnTotalFileDataNum();
    isServerListFileExist_ = true;
}

// Returns the smaller of the parsed count and the real list length, falling back to the length
// when the count is missing or unparsable. With 4 items, "6" gives 4, "2" gives 2 and "x" gives 4;
// a group outside the lists gives 0.
std::int64_t MainViewModel::itemCount(std::int64_t groupNum) const
{
    const auto& lists = moduleServerInfoList_.moduleServerInfoList;
    const std::int64_t available =
        groupNum >= 0 && static_cast<std::size_t>(groupNum) < lists.size()
            ? static_cast<std::int64_t>(lists[static_cast<std::size_t>(groupNum)].size())
            : 0;
    // The per-sector counts come from a second conversion of the same list;
    // never walk past the items that actually exist.
    std::optional<std::int64_t> counted;
    if (groupDataCount_ && groupNum >= 0 && static_cast<std::size_t>(groupNum) < groupDataCount_->size())
        counted = parseCount((*groupDataCount_)[static_cast<std::size_t>(groupNum)]);
    if (!counted || *counted > available)
        return available;
    return *counted;
}

// The count uses currentGroupNum_, so callers must pass the sector at that index, as
// startDiagnosis does. A sector with items writes nothing; an empty one is marked failed and gets
// one log row plus an Error row and a solution row.
void MainViewModel::checkServerListEmpty(DiagnosticSectorList checkedModule, Clock& /*clock*/)
{
    if (itemCount(currentGroupNum_) != 0)
        return;
    moduleAllSuccess_ = false;

    // Error code per sector index; for example, Auth (index 3) reports Error(401) with explanation
    // ERROR_CODE_401.
    static const std::array<const char*, DiagnosticSectors::count> codes = {
        "304", "304", "304", "401", "501", "601", "701", "801", "304"};
    const std::string code = codes[static_cast<std::size_t>(DiagnosticSectors::index(checkedModule))];
    const std::string category = localizable(DiagnosticSectors::rawValue(checkedModule));
    const std::string explanation = localizable("ERROR_CODE_" + code);

    DiagnosisLogContent row;
    row.checkedModule = category;
    row.diagnosisTime = Clock::returnRealTime();
    row.content = explanation;
    row.result = "Error(" + code + ")";
    row.additionalInfo = "";
    row.port = "";
    row.diagnosisDuration = "";
    delegate_->updateDiagnosticLog(row);

    DiagnosisResultContent first;
    first.checkedModule = category;
    first.content = "";
    first.result = "Error";
    DiagnosisResultContent second;
    second.checkedModule = category;
    second.result = localizable("LOG_RESULT_SOLUTION");
    second.content = explanation;
    delegate_->updateDiagnosticResult({first, second});
}

// Uses a default ServerInfo when groupNum or numOfDataInGroup is out of range. The category name
// is taken from currentGroupNum_, not from groupNum.
DiagnosisLogContent MainViewModel::commomDiagnosisLog(Clock& /*clock*/, std::int64_t groupNum,
                                                      std::int64_t numOfDataInGroup, const std::string& result)
{
    ServerInfo item;
    const auto& lists = moduleServerInfoList_.moduleServerInfoList;
    if (groupNum >= 0 && static_cast<std::size_t>(groupNum) < lists.size()) {
        const auto& items = lists[static_cast<std::size_t>(groupNum)];
        if (numOfDataInGroup >= 0 && static_cast<std::size_t>(numOfDataInGroup) < items.size())
            item = items[static_cast<std::size_t>(numOfDataInGroup)];
    }

    DiagnosisLogContent row;
    row.checkedModule =
        localizable(DiagnosticSectors::rawValue(DiagnosticSectors::allCases[static_cast<std::size_t>(currentGroupNum_)]));
    row.diagnosisTime = Clock::returnRealTime();
    if (item.port && *item.port == "00") {
        // A placeholder item without a server.
        row.content = "";
        row.port = "";
    } else {
        // The url is shown masked by ServerUrlFormatter, never raw.
        row.content = ServerUrlFormatter::formattingUrl(item.url.value_or(""));
        row.port = item.port.value_or("");
    }
    row.diagnosisDuration = "";
    row.additionalInfo = "";
    row.result = result;
    return row;
}

bool MainViewModel::checkRuns(DiagnosticSectorList sector) const
{
    if (!isGated(sector))
        return true;
    // Only ProxyNone and ProxyWorks let the server sectors run; any other proxy state skips their
    // items.
    const auto proxy = CuralisShareData::sharedInstance().systemProxyType();
    if (proxy != CuralisShareData::ProxyNone && proxy != CuralisShareData::ProxyWorks)
        return false;
    if (sector == DiagnosticSectorList::Upload) {
        // The upload check's test image; a folder of that name is no image.
        const auto image = resources_ ? resources_("kldreset", "jpg") : std::nullopt;
        std::error_code ec;
        // No locator, no file, a non-regular file or a filesystem error (ec set) each skip the
        // upload items.
        if (!image || !std::filesystem::is_regular_file(*image, ec)) {
            std::puts("checkFileExists Fail");
            return false;
        }
    }
    return true;
}

bool MainViewModel::runItem(Clock& clock, std::int64_t item)
{
    const auto sector = DiagnosticSectors::allCases[static_cast<std::size_t>(currentGroupNum_)];

    // The stop poll comes first: on a stop the delegate gets a Stop row for this item and the
    // start button title back, and the item is neither counted nor run.
    if (delegate_->checkStopDiagnosis(currentGroupNum_, commomDiagnosisLog(clock, currentGroupNum_, item, "Stop"))) {
        delegate_->setUI("", localizable("CMD_BTN_TITLE_START"), false);
        return false;
    }

    delegate_->updateDiagnosticList(currentGroupNum_, DiagnosticStatus::Running);
    // Counted before the check, so the progress includes the item being run.
    ++currentDataNum_;
    delegate_->updateDiagnosticLog(commomDiagnosisLog(clock, currentGroupNum_, item, "Running"));

    // An item whose check does not run keeps the new model: an empty log
    // row, no result rows, and it counts as failed.
    DiagnosisDataModel model;
    if (checkRuns(sector))
        model = viewModel(sector).checkModule(currentGroupNum_, item, moduleServerInfoList_, std::move(model));

    // Progress is started items over the list total; for example, item 3 of 12 gives 25. A zero
    // total skips the update rather than dividing by zero.
    if (totalDataNum_ > 0)
        delegate_->updateProgressCircle(static_cast<float>(currentDataNum_) / static_cast<float>(totalDataNum_) *
                                        100.0f);
    delegate_->updateDiagnosticLog(model.diagnosisLogContent);
    // A failure marks both the current sector and the whole run as failed.
    if (!model.isSuccess) {
        delegate_->updateDiagnosticResult(model.diagnosisResultContent);
        moduleAllSuccess_ = false;
        allModuleSuccess_ = false;
    }
    return true;
}

void MainViewModel::startDiagnosis()
{
    std::puts("startDiagnosis");
    windowLogger().swiftLogLevel(1, "code", "=============== Curalis Start Diagnosis ===============");
    allModuleSuccess_ = true;
    Clock clock;

    initDiagnosisInfo();
    // A missing list ends the run with the alert and the button reset, without touching the step
    // list.
    if (!isServerListFileExist_) {
        windowLogger().swiftLogLevel(1, "0", "[MainViewModel] file doesn't exist");
        delegate_->showAlertWindow(localizable("COMMON_SERVER_LIST_EMPTY"), "");
        delegate_->setUI("", localizable("CMD_BTN_TITLE_START"), true);
        return;
    }

    // currentGroupNum_ is advanced in step with this loop, so inside it currentGroupNum_ equals
    // the index of sector.
    for (auto sector : DiagnosticSectors::allCases) {
        DiagnosisLogContent group;
        group.checkedModule = "group";
        group.content = localizable(DiagnosticSectors::rawValue(sector));
        delegate_->updateDiagnosticLog(group);

        // Called before counting, so an empty sector still gets its error rows and ends with the
        // Error step state.
        checkServerListEmpty(sector, clock);
        const std::int64_t items = itemCount(currentGroupNum_);
        // A stop returns at once, skipping the step state, the sector counter and
        // finalizeDiagnosis.
        for (std::int64_t j = 0; j < items; ++j)
            if (!runItem(clock, j))
                return;

        delegate_->updateDiagnosticList(currentGroupNum_,
                                        moduleAllSuccess_ ? DiagnosticStatus::Completed : DiagnosticStatus::Error);
        ++currentGroupNum_;
        // Reset per sector, while allModuleSuccess_ keeps any failure for the whole run.
        moduleAllSuccess_ = true;
    }
    finalizeDiagnosis();
}

void MainViewModel::finalizeDiagnosis()
{
    delegate_->updateProgressCircle(100.0f);
    // The success row appears only if no item failed and no sector list was empty.
    if (allModuleSuccess_) {
        DiagnosisResultContent success;
        success.result = "OK";
        success.checkedModule = "";
        success.content = localizable("REPORT_MSG_SUCCESS");
        delegate_->updateDiagnosticResult({success});
    }
    // The button reset is the run's last report, so nothing of this run can
    // arrive after the user may start the next one.
    delegate_->setUI("", localizable("CMD_BTN_TITLE_START"), true);
}
