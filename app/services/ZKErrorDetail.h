// Session facts attached to every error report as the "errorDetail" part.
// One process-wide instance; nothing in the application fills it, so every
// report carries the empty values.
#pragma once

#include <string>

class ZKErrorDetail {
public:
    static ZKErrorDetail& sharedInstance();

    std::string sessionId;
    std::string agentId;
    std::string userId;
    std::string roomId;
    std::string mobileNo;
    std::string webServerIP;
    std::string updateServerIP;
    std::string sessionServerIP;
    std::string gatewayServerIP;
    std::string accessCode;
    std::string supportType = "PC";

    // The detail JSON of the Farvela form (product type 1), UTF-8.
    std::string getFVErrorDetailJsonData() const;
    // The detail JSON of the Pindrel form (product type 0), UTF-8.
    std::string getPDErrorDetailJsonData() const;
};
