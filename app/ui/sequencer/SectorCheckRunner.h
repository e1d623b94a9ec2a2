// The seam between a sector view model and the check it runs: production
// code calls the sector's start...CheckModule operation on the view model's
// own ModuleManager; tests hand in a runner that decides outcomes.
#pragma once

#include "DiagnosticSectorList.h"
#include "model/ServerInfo.h"

class ModuleManager;

class SectorCheckRunner {
public:
    virtual ~SectorCheckRunner() = default;
    // Runs the check of `sector` for `item` synchronously and returns whether
    // it passed; duration and error code are left on `manager`.
    virtual bool runCheck(DiagnosticSectorList sector, ModuleManager& manager, const ServerInfo& item) = 0;
};

// Dispatches to the ModuleManager operation of each sector.
class ModuleManagerCheckRunner final : public SectorCheckRunner {
public:
    bool runCheck(DiagnosticSectorList sector, ModuleManager& manager, const ServerInfo& item) override;
};
