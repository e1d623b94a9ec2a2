// The server lists of one language, one list per check module. The reader
// fills the nine sector lists; the push list stays empty because the server
// list has no push sector.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "model/ServerInfo.h"

struct DiagnosisPlistData {
    std::vector<ServerInfo> adminModulePlistDataList;
    std::vector<ServerInfo> proxyModulePlistDataList;
    std::vector<ServerInfo> agentModulePlistDataList;
    std::vector<ServerInfo> authModulePlistDataList;
    std::vector<ServerInfo> sessionModulePlistDataList;
    std::vector<ServerInfo> gatewayModulePlistDataList;
    std::vector<ServerInfo> updateModulePlistDataList;
    std::vector<ServerInfo> uploadModulePlistDataList;
    std::vector<ServerInfo> pushModulePlistDataList;
    std::vector<ServerInfo> systemModulePlistDataList;

    // The list of sector `index` (0 Admin ... 8 System, the run order).
    std::vector<ServerInfo>& sectorList(std::size_t index) { return *sectorLists()[index]; }
    const std::vector<ServerInfo>& sectorList(std::size_t index) const {
        return *const_cast<DiagnosisPlistData*>(this)->sectorLists()[index];
    }

private:
    std::array<std::vector<ServerInfo>*, 9> sectorLists() {
        return {&adminModulePlistDataList, &proxyModulePlistDataList, &agentModulePlistDataList,
                &authModulePlistDataList,  &sessionModulePlistDataList, &gatewayModulePlistDataList,
                &updateModulePlistDataList, &uploadModulePlistDataList, &systemModulePlistDataList};
    }
};
