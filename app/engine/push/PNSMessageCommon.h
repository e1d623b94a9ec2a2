// The head every push message starts with. Copying a JOIN message into one
// of these keeps the five head fields only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct PNSMessageCommon {
    std::optional<std::string> clientId;
    std::int64_t type = 0;
    std::int64_t category = 0;
    std::int64_t messageId = 0;
    std::int64_t messageKey = 0;
};
