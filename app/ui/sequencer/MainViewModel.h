// The diagnosis sequencer: one run walks the nine sectors in order and, in
// each, the server items of that sector's list; per item it polls for a stop,
// shows a "Running" row, runs the sector's check through its view model and
// reports progress, the item's row and, on failure, its result rows. Every
// report goes through the UIUpdateDelegate. A run executes on the calling
// thread (the window's worker); the sequencer is never run twice at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiagnosticSectorList.h"
#include "SectorCheckRunner.h"
#include "SectorViewModel.h"
#include "UIUpdateDelegate.h"
#include "model/DiagnosisPlistData.h"
#include "model/ModuleServerInfoList.h"

class Clock;

class MainViewModel {
public:
    // Finds a bundle resource by name and type; none when it is missing.
    using ResourceLocator =
        std::function<std::optional<std::filesystem::path>(const std::string& name, const std::string& type)>;

    // Production wiring: the checks of each view model's ModuleManager and
    // the resources of the application bundle.
    MainViewModel();
    MainViewModel(std::shared_ptr<SectorCheckRunner> runner, ResourceLocator resources);
    ~MainViewModel();
    MainViewModel(const MainViewModel&) = delete;
    MainViewModel& operator=(const MainViewModel&) = delete;

    UIUpdateDelegate* delegate() const { return delegate_; }
    void setDelegate(UIUpdateDelegate* delegate) { delegate_ = delegate; }  // not owned

    // Runs one diagnosis on the calling thread; returns when it completed,
    // was stopped or found no server list.
    void startDiagnosis();
    // Resets counters and flags and loads the server list of the current
    // language.
    void initDiagnosisInfo();
    // Writes the error rows of a sector whose list is empty.
    void checkServerListEmpty(DiagnosticSectorList checkedModule, Clock& clock);

    // The view model of each sector, in sector order.
    SectorViewModel& viewModel(DiagnosticSectorList sector) { return *viewModels_[DiagnosticSectors::index(sector)]; }
    ProxyViewModel& proxyViewModel() { return *proxyViewModel_; }

    // State of the last load, for the window and tests.
    const std::optional<std::vector<std::string>>& groupDataCount() const { return groupDataCount_; }
    std::int64_t totalDataNum() const { return totalDataNum_; }
    bool isServerListFileExist() const { return isServerListFileExist_; }
    const ModuleServerInfoList& moduleServerInfoList() const { return moduleServerInfoList_; }

private:
    DiagnosisLogContent commomDiagnosisLog(Clock& clock, std::int64_t groupNum, std::int64_t numOfDataInGroup,
                                           const std::string& result);
    void finalizeDiagnosis();
    // Number of items of the current sector that the run walks.
    std::int64_t itemCount(std::int64_t groupNum) const;
    // Runs item `item` of the current sector; false when the run was stopped.
    bool runItem(Clock& clock, std::int64_t item);
    // Whether the items of `sector` run now: the server sectors wait for a
    // working (or no) proxy, and the upload needs its test image.
    bool checkRuns(DiagnosticSectorList sector) const;

    UIUpdateDelegate* delegate_ = nullptr;
    std::shared_ptr<SectorCheckRunner> runner_;
    ResourceLocator resources_;

    std::int64_t currentDiagnosisSector_ = 0;
    std::optional<std::vector<std::string>> groupDataCount_ = std::vector<std::string>{};
    std::int64_t totalDataNum_ = 0;
    std::int64_t currentGroupNum_ = 0;
    std::int64_t currentDataNum_ = 0;
    bool moduleAllSuccess_ = true;
    bool allModuleSuccess_ = true;
    std::shared_ptr<DiagnosisPlistData> diagnosisData_;
    bool isServerListFileExist_ = true;

    std::unique_ptr<AdminViewModel> adminViewModel_;
    std::unique_ptr<ProxyViewModel> proxyViewModel_;
    std::unique_ptr<AgentViewModel> agentViewModel_;
    std::unique_ptr<SystemViewModel> systemViewModel_;
    std::unique_ptr<AuthViewModel> authViewModel_;
    std::unique_ptr<UpdateViewModel> updateViewModel_;
    std::unique_ptr<UploadViewModel> uploadViewModel_;
    std::unique_ptr<SessionViewModel> sessionViewModel_;
    std::unique_ptr<GatewayViewModel> gatewayViewModel_;
    // The nine above by sector index.
    std::array<SectorViewModel*, DiagnosticSectors::count> viewModels_{};

    ModuleServerInfoList moduleServerInfoList_;
};
