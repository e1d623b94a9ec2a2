// Shared pieces of the sequencer tests: a server list written to a temporary
// bundle, a check runner whose outcomes a test scripts, and a delegate that
// records every report in call order.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MainViewModel.h"
#include "TestHarness.h"
#include "manager/ModuleManager.h"

namespace seqtest {

std::string base64(const std::string& in);

// sector key ("Admin") -> item texts ("host:port", encoded when written)
using Lists = std::map<std::string, std::vector<std::string>>;

// Writes kldsvrex.plist (XML) holding `lists` under language `language`.
void writeServerList(const std::filesystem::path& file, const std::map<std::string, Lists>& languages);

// Nine sectors with the given number of items each ("s<sector>-<i>.example.net:443").
Lists listsWithCounts(const std::array<int, 9>& counts);

struct Outcome {
    bool passed = true;
    std::optional<std::string> code;  // left on the manager when failing
    std::string duration = "12";
    std::function<void()> during;     // runs inside the check (e.g. press Stop)
};

class ScriptedRunner : public SectorCheckRunner {
public:
    bool runCheck(DiagnosticSectorList sector, ModuleManager& manager, const ServerInfo& item) override;

    // Outcome of item `index` of `sector`; default: pass.
    std::map<std::pair<DiagnosticSectorList, int>, Outcome> outcomes;
    // The proxy state the Proxy check leaves (as the real check does).
    std::optional<std::int64_t> proxyStateAfterProxyCheck;
    std::vector<std::pair<DiagnosticSectorList, ServerInfo>> calls;

private:
    std::map<DiagnosticSectorList, int> seen_;
};

class RecordingDelegate : public UIUpdateDelegate {
public:
    void updateDiagnosticList(std::int64_t index, DiagnosticStatus status) override;
    void updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog) override;
    void updateDiagnosticResult(const std::vector<DiagnosisResultContent>& diagnosisResult) override;
    void updateProgressCircle(float percent) override;
    void setUI(const std::string& labelText, const std::string& diagnosisBtnText, bool saveLogBtnStatus) override;
    bool checkStopDiagnosis(std::int64_t index, const DiagnosisLogContent& diagnosisLog) override;
    void showAlertWindow(const std::string& alertTitle, const std::string& alertContent) override;

    std::atomic<bool> cancelled{false};

    std::vector<std::string> events;                     // every report, in order
    std::vector<DiagnosisLogContent> logRows;
    std::vector<DiagnosisResultContent> resultRows;
    std::vector<float> progress;
    std::array<DiagnosticStatus, 9> steps;
    std::vector<std::vector<DiagnosticStatus>> stepHistory = std::vector<std::vector<DiagnosticStatus>>(9);

    RecordingDelegate() { steps.fill(DiagnosticStatus::Initial); }

private:
    std::mutex mutex_;
};

std::string describe(const DiagnosisLogContent& row);

}  // namespace seqtest
