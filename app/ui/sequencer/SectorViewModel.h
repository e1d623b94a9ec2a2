// A sector view model turns one server item into one check and one filled
// DiagnosisDataModel: the log row (category, time, duration, target or
// message, port, result) and, when the check failed, two result rows (what
// failed, and the explanation of the error code). The nine sectors differ
// only in the entries of one table (SectorViewModel.cpp); the named classes
// below give each sector its own operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DiagnosticSectorList.h"
#include "SectorCheckRunner.h"
#include "model/DiagnosisDataModel.h"
#include "model/ModuleServerInfoList.h"

class ModuleManager;

class SectorViewModel {
public:
    SectorViewModel(DiagnosticSectorList sector, std::shared_ptr<SectorCheckRunner> runner);
    virtual ~SectorViewModel();
    SectorViewModel(const SectorViewModel&) = delete;
    SectorViewModel& operator=(const SectorViewModel&) = delete;

    // Runs the check of item `numOfDataInGroup` of sector `groupNum` and
    // returns `model` filled with its rows.
    DiagnosisDataModel checkModule(std::int64_t groupNum, std::int64_t numOfDataInGroup,
                                   const ModuleServerInfoList& moduleServerInfoList, DiagnosisDataModel model);

    DiagnosticSectorList sector() const { return sector_; }
    ModuleManager& moduleManager() { return *moduleManager_; }

private:
    // The error code to show, after the sector kind's fix-up: an absent or
    // empty code becomes "999"; for server sectors a code seen while the
    // proxy is failing becomes "201". The fixed code stays on the manager.
    std::string fixedErrorCode();
    void appendResultRows(DiagnosisDataModel& model, const std::string& failedContent);

    DiagnosticSectorList sector_;
    std::shared_ptr<SectorCheckRunner> runner_;
    std::unique_ptr<ModuleManager> moduleManager_;
};

#define CURALIS_SECTOR_VIEW_MODEL(Sector, lower)                                                        \
    class Sector##ViewModel : public SectorViewModel {                                                 \
    public:                                                                                            \
        explicit Sector##ViewModel(std::shared_ptr<SectorCheckRunner> runner)                          \
            : SectorViewModel(DiagnosticSectorList::Sector, std::move(runner)) {}                      \
        DiagnosisDataModel check##Sector##Module(std::int64_t groupNum, std::int64_t numOfDataInGroup, \
                                                 const ModuleServerInfoList& moduleServerInfoList,     \
                                                 DiagnosisDataModel lower##DiagnosisData)              \
        {                                                                                              \
            return checkModule(groupNum, numOfDataInGroup, moduleServerInfoList,                       \
                               std::move(lower##DiagnosisData));                                       \
        }                                                                                              \
    }

CURALIS_SECTOR_VIEW_MODEL(Admin, admin);
CURALIS_SECTOR_VIEW_MODEL(Proxy, proxy);
CURALIS_SECTOR_VIEW_MODEL(Agent, agent);
CURALIS_SECTOR_VIEW_MODEL(Auth, auth);
CURALIS_SECTOR_VIEW_MODEL(Session, session);
CURALIS_SECTOR_VIEW_MODEL(Gateway, gateway);
CURALIS_SECTOR_VIEW_MODEL(Update, update);
CURALIS_SECTOR_VIEW_MODEL(Upload, upload);
CURALIS_SECTOR_VIEW_MODEL(System, system);

#undef CURALIS_SECTOR_VIEW_MODEL

// Declared for the push check, which the window never runs.
class PushViewModel {};
