// The server lists of one run, one list per sector in sector order.
#pragma once

#include <vector>

#include "model/ServerInfo.h"

struct ModuleServerInfoList {
    // Entry i is the list of sector i; each load of the server list replaces
    // the content with the nine lists.
    std::vector<std::vector<ServerInfo>> moduleServerInfoList;
};
