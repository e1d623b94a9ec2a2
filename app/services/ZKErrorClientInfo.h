// The client description sent in the "X-Client-Info" header.
#pragma once

#include <string>

struct ZKErrorClientInfo {
    std::string clientType;
    std::string productName;
    std::string productType;
    std::string appType;
    std::string appVersion;
    std::string osCode;
    std::string osVersion;
    std::string osName;
    std::string engineCode;
    std::string engineVersion;
    std::string deviceModel;
    std::string deviceId;

    // One-line JSON object, every value a string, keys in a fixed order.
    // Written by a JSON writer in ASCII, so quotes, line breaks and other
    // control characters in a value are escaped and cannot end the header.
    std::string getJsonString() const;
};
