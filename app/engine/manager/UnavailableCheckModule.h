// Stands in for a server check whose module is not part of this build: the
// check fails with the sector's failure code and a log line that says so,
// so a missing module can never pass for a working server.
#pragma once

#include <string>

#include "manager/ServerCheckModule.h"

class UnavailableCheckModule : public ServerCheckModule {
public:
    // `timed`: whether the sector's check records a duration (every check
    // but the push check does).
    UnavailableCheckModule(std::string checkName, std::string failureCode, bool timed = true);

    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

private:
    std::string checkName_;
    std::string failureCode_;
    bool timed_;
};
