/*
 * Builds one sector's check result. checkModule fetches the item, clears the manager's previous
 * error, and runs the check through the runner. It then fills the log row and, on failure, an
 * Error row and a solution row carrying the normalised error code. A traits table separates local
 * sectors, whose texts are localisation keys, from network sectors, which show the masked host and
 * port. Each view model owns its ModuleManager, so its code, note and duration persist between
 * checks until cleared.
 */
#include "SectorViewModel.h"

#include <array>

#include "Clock.h"
#include "ServerUrlFormatter.h"
#include "WindowLogger.h"
#include "checks/AdminInfo.h"
#include "localizable.h"
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"

namespace {

enum class Kind { Local, Network };

// What tells the nine sectors apart. For local sectors the success and
// failure texts are localisation keys; network sectors show the masked host.
struct SectorTraits {
    const char* name;         // as in "###### module name : <name> ######"
    Kind kind;
    const char* successKey;   // local sectors; Admin and Proxy choose at run time
    const char* failureKey;   // local sectors
};

const SectorTraits& traits(DiagnosticSectorList sector)
{
    // Indexed by the enum value, so rows must keep DiagnosticSectorList order. A null key is only
    // read on a path that sector never takes: network sectors never reach the local texts.
    static const std::array<SectorTraits, DiagnosticSectors::count> table = {{
        {"Admin", Kind::Local, nullptr, "LOG_LOCAL_MSG_ID_USER"},
        {"Proxy", Kind::Local, nullptr, "LOG_LOCAL_MSG_PROXY_NOTUSE"},
        {"Agent", Kind::Local, "LOG_LOCAL_MSG_FOUND", "LOG_LOCAL_MSG_NOT_FOUND"},
        {"Auth", Kind::Network, nullptr, nullptr},
        {"Session", Kind::Network, nullptr, nullptr},
        {"Gateway", Kind::Network, nullptr, nullptr},
        {"Update", Kind::Network, nullptr, nullptr},
        {"Upload", Kind::Network, nullptr, nullptr},
        {"System", Kind::Local, "LOG_LOCAL_MSG_SYSINFO_OK", "LOG_LOCAL_MSG_SYSINFO_PARTIAL"},
    }};
    return table[static_cast<std::size_t>(sector)];
}

// Success text of a local sector; none leaves the row's content unset.
std::optional<std::string> localSuccessContent(DiagnosticSectorList sector)
{
    // Admin and Proxy choose their success text from shared state at run time; other local sectors
    // use the table key.
    switch (sector) {
    case DiagnosticSectorList::Admin:
        // Admin types 0 and 1 pick a text; any other value gives none.
        switch (AdminInfo::sharedInstance().adminType()) {
        case 0:
            return localizable("LOG_LOCAL_MSG_ID_ADMIN");
        case 1:
            return localizable("LOG_LOCAL_MSG_ID_USER");
        default:
            return std::nullopt;
        }
    case DiagnosticSectorList::Proxy:
        // Any proxy type other than 0 counts as a proxy in use.
        return localizable(CuralisShareData::sharedInstance().systemProxyType() != 0 ? "LOG_LOCAL_MSG_PROXY_USE"
                                                                                     : "LOG_LOCAL_MSG_PROXY_NOTUSE");
    default:
        return localizable(traits(sector).successKey);
    }
}

// An out-of-range group or item yields a default ServerInfo instead of indexing past the lists.
ServerInfo itemAt(const ModuleServerInfoList& list, std::int64_t groupNum, std::int64_t numOfDataInGroup)
{
    const auto& groups = list.moduleServerInfoList;
    if (groupNum < 0 || static_cast<std::size_t>(groupNum) >= groups.size())
        return {};
    const auto& items = groups[static_cast<std::size_t>(groupNum)];
    if (numOfDataInGroup < 0 || static_cast<std::size_t>(numOfDataInGroup) >= items.size())
        return {};
    return items[static_cast<std::size_t>(numOfDataInGroup)];
}

}  // namespace

SectorViewModel::SectorViewModel(DiagnosticSectorList sector, std::shared_ptr<SectorCheckRunner> runner)
    : sector_(sector), runner_(std::move(runner)), moduleManager_(std::make_unique<ModuleManager>())
{
}

SectorViewModel::~SectorViewModel() = default;

// Normalises the manager's code before it is shown. A missing or empty code becomes 999. A code
// from a network sector while the shared proxy state is ProxyFailed becomes 201; for example, Auth
// failing with its own code while the proxy failed reports 201. Otherwise the check's own code
// stands.
std::string SectorViewModel::fixedErrorCode()
{
    const auto& code = moduleManager_->moduleErrorCode();
    if (!code || code->empty())
        moduleManager_->setModuleErrorCode(std::string("999"));
    else if (traits(sector_).kind == Kind::Network &&
             CuralisShareData::sharedInstance().systemProxyType() == CuralisShareData::ProxyFailed)
        moduleManager_->setModuleErrorCode(std::string("201"));
    return *moduleManager_->moduleErrorCode();
}

// Adds the pair every failure shows: an Error row with the given content, then a solution row
// whose text is the localised ERROR_CODE_ key of the normalised code.
void SectorViewModel::appendResultRows(DiagnosisDataModel& model, const std::string& failedContent)
{
    const std::string category = localizable(DiagnosticSectors::rawValue(sector_));
    DiagnosisResultContent failed;
    failed.result = "Error";
    failed.content = failedContent;
    failed.checkedModule = category;
    model.diagnosisResultContent.push_back(std::move(failed));

    DiagnosisResultContent solution;
    solution.result = localizable("LOG_RESULT_SOLUTION");
    solution.content = localizable("ERROR_CODE_" + fixedErrorCode());
    solution.checkedModule = category;
    model.diagnosisResultContent.push_back(std::move(solution));
}

DiagnosisDataModel SectorViewModel::checkModule(std::int64_t groupNum, std::int64_t numOfDataInGroup,
                                                const ModuleServerInfoList& moduleServerInfoList,
                                                DiagnosisDataModel model)
{
    const SectorTraits& t = traits(sector_);
    windowLogger().swiftLogLevel(1, "0", std::string("[ModuleManager] ###### module name : ") + t.name + " ######");

    const ServerInfo item = itemAt(moduleServerInfoList, groupNum, numOfDataInGroup);
    const std::string host = item.url.value_or("");
    const std::string port = item.port.value_or("");

    // A check that fails without a code of its own must not show the
    // explanation of an earlier failure of this sector.
    moduleManager_->setModuleErrorCode(std::nullopt);
    moduleManager_->setModuleErrorNote(std::nullopt);

    // Network checks get the url and port with unset parts replaced by empty strings; local checks
    // get the item untouched.
    const bool passed = t.kind == Kind::Network
                            ? runner_->runCheck(sector_, *moduleManager_, ServerInfo{host, port})
                            : runner_->runCheck(sector_, *moduleManager_, item);

    DiagnosisLogContent& row = model.diagnosisLogContent;
    row.checkedModule = localizable(DiagnosticSectors::rawValue(sector_));
    row.diagnosisTime = Clock::returnRealTime();
    // With no recorded duration the text is just "ms".
    row.diagnosisDuration = moduleManager_->moduleRunningTimeUnitOfMillisecond().value_or("") + "ms";
    // Empty, unless the check knows more of its failure than its code says.
    row.additionalInfo = moduleManager_->moduleErrorNote().value_or("");

    if (t.kind == Kind::Network) {
        const std::string masked = ServerUrlFormatter::formattingUrl(host);
        row.content = masked;
        row.port = port;
        if (passed) {
            model.isSuccess = true;
            row.result = "OK";
            // A passing network item adds no result rows.
            return model;
        }
        moduleManager_->serverConnectionFailLoggerWithUrl(host, port);
        appendResultRows(model, masked);
        model.isSuccess = false;
        row.result = "Error(" + fixedErrorCode() + ")";
        return model;
    }

    if (passed) {
        // When no success text is given (Admin with an unknown type), the check still succeeds and
        // the row keeps the content of the incoming model.
        if (auto content = localSuccessContent(sector_))
            row.content = *content;
        model.isSuccess = true;
        row.result = "OK";
        return model;
    }
    moduleManager_->serverConnectionFailLoggerWithUrl(item.url.value_or(""), item.port.value_or(""));
    // Admin and Proxy fail with one fixed text from the table, unlike their run-time success
    // texts.
    const std::string failure = localizable(t.failureKey);
    row.content = failure;
    model.isSuccess = false;
    row.result = "Error(" + fixedErrorCode() + ")";
    appendResultRows(model, failure);
    return model;
}
