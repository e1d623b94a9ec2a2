/*
 * Builds the inputs and observers of the sequencer tests: base64 and writeServerList turn item
 * texts into the property-list server file, and listsWithCounts makes per-sector item texts.
 * ScriptedRunner plays back outcomes keyed by sector and per-sector call count, and records every
 * call. RecordingDelegate stores each report under a mutex and also logs it as a text event, so
 * tests can check both the values and the order in which they arrived.
 */
#include "SequencerFixture.h"

#include <fstream>

#include "model/CuralisShareData.h"

namespace seqtest {

// Standard base64 with = padding: full three-byte groups come first, then a one- or two-byte tail;
// e.g. a 4-byte input gives 4 characters, then 2 more and "==", 8 in all.
std::string base64(const std::string& in)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The condition i + 2 < size keeps the whole group in range; for an empty input neither tail
    // branch matches and the result is empty.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Writes one top-level dict keyed by language; each entry holds a dict from sector key to an array
// of base64-encoded item strings.
void writeServerList(const std::filesystem::path& file, const std::map<std::string, Lists>& languages)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n";
    for (const auto& [language, lists] : languages) {
        xml += "<key>" + language + "</key><dict>\n";
        for (const auto& [sector, items] : lists) {
            xml += "<key>" + sector + "</key><array>";
            for (const auto& item : items)
                xml += "<string>" + base64(item) + "</string>";
            xml += "</array>\n";
        }
        xml += "</dict>\n";
    }
    xml += "</dict></plist>\n";
    curalis::testing::writeFile(file, xml);
}

Lists listsWithCounts(const std::array<int, 9>& counts)
{
    Lists lists;
    for (std::size_t s = 0; s < 9; ++s) {
        // Items go under each sector's server-list key in allCases order, so counts[s] belongs to
        // sector s; e.g. counts[2] = 1 gives the single item "s2-0.example.net:443".
        auto& items = lists[DiagnosticSectors::serverListKey(DiagnosticSectors::allCases[s])];
        for (int i = 0; i < counts[s]; ++i)
            items.push_back("s" + std::to_string(s) + "-" + std::to_string(i) + ".example.net:443");
    }
    return lists;
}

bool ScriptedRunner::runCheck(DiagnosticSectorList sector, ModuleManager& manager, const ServerInfo& item)
{
    // seen_ counts this sector's calls, so the outcome key is the order of the call within its
    // sector, not the item index the caller used; a key with no script keeps the default Outcome,
    // which passes with duration "12".
    const int index = seen_[sector]++;
    calls.emplace_back(sector, item);
    Outcome outcome;
    if (auto it = outcomes.find({sector, index}); it != outcomes.end())
        outcome = it->second;
    // The hook runs before the proxy state and the manager are updated, so a hook that presses
    // Stop or leaves a note acts while the check is still running.
    if (outcome.during)
        outcome.during();
    if (sector == DiagnosticSectorList::Proxy && proxyStateAfterProxyCheck)
        CuralisShareData::sharedInstance().setSystemProxyType(*proxyStateAfterProxyCheck);
    manager.setModuleRunningTimeUnitOfMillisecond(outcome.duration);
    // A failing outcome without a code leaves the manager's code untouched, and a passing one
    // never sets a code.
    if (!outcome.passed && outcome.code)
        manager.setModuleErrorCode(outcome.code);
    return outcome.passed;
}

static const char* statusName(DiagnosticStatus s)
{
    switch (s) {
    case DiagnosticStatus::Running: return "Running";
    case DiagnosticStatus::Completed: return "Completed";
    case DiagnosticStatus::Error: return "Error";
    case DiagnosticStatus::Initial: return "Initial";
    }
    // Reached only for a value outside the four named statuses.
    return "?";
}

std::string describe(const DiagnosisLogContent& row)
{
    auto f = [](const std::optional<std::string>& v) { return v ? *v : std::string("<none>"); };
    return f(row.checkedModule) + "|" + f(row.content) + "|" + f(row.port) + "|" + f(row.result);
}

void RecordingDelegate::updateDiagnosticList(std::int64_t index, DiagnosticStatus status)
{
    std::lock_guard lock(mutex_);
    // at() throws for an index outside 0..8 instead of writing past the nine steps.
    steps.at(static_cast<std::size_t>(index)) = status;
    stepHistory.at(static_cast<std::size_t>(index)).push_back(status);
    events.push_back("step " + std::to_string(index) + " " + statusName(status));
}

void RecordingDelegate::updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog)
{
    std::lock_guard lock(mutex_);
    logRows.push_back(diagnosisLog);
    events.push_back("log " + describe(diagnosisLog));
}

void RecordingDelegate::updateDiagnosticResult(const std::vector<DiagnosisResultContent>& diagnosisResult)
{
    std::lock_guard lock(mutex_);
    for (const auto& r : diagnosisResult) {
        resultRows.push_back(r);
        events.push_back("result " + r.result.value_or("<none>") + "|" + r.checkedModule.value_or("<none>") + "|" +
                         r.content.value_or("<none>"));
    }
}

void RecordingDelegate::updateProgressCircle(float percent)
{
    std::lock_guard lock(mutex_);
    progress.push_back(percent);
    events.push_back("progress");
}

void RecordingDelegate::setUI(const std::string& labelText, const std::string& diagnosisBtnText, bool saveLogBtnStatus)
{
    std::lock_guard lock(mutex_);
    events.push_back("setUI " + labelText + "|" + diagnosisBtnText + "|" + (saveLogBtnStatus ? "save" : "nosave"));
}

bool RecordingDelegate::checkStopDiagnosis(std::int64_t index, const DiagnosisLogContent& diagnosisLog)
{
    // Takes no lock of its own: both calls below lock mutex_, and locking the non-recursive mutex
    // here as well would lock it twice on one thread.
    if (!cancelled.load())
        return false;
    // As the window does: show the stop row and mark the step failed.
    updateDiagnosticLog(diagnosisLog);
    updateDiagnosticList(index, DiagnosticStatus::Error);
    return true;
}

void RecordingDelegate::showAlertWindow(const std::string& alertTitle, const std::string& alertContent)
{
    std::lock_guard lock(mutex_);
    events.push_back("alert " + alertTitle + "|" + alertContent);
}

}  // namespace seqtest
