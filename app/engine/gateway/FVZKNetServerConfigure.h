// The settings of one relay server for a libzknet channel (a plain record).
#pragma once

#include <string>

struct FVZKNetServerConfigure {
    std::string serverId;
    std::string serverAddr;
    int port = 0;
    int phaseSpaceType = 0;
    std::string roomId;
    std::string userId;
    std::string userInfo;
    std::string logKey;
    std::string proxyAddress;
    int proxyPort = 0;
    std::string proxyUser;
    std::string proxyPwd;
};
