// One server item of a sector's server list.
#pragma once

#include <optional>
#include <string>

struct ServerInfo {
    std::optional<std::string> url;   // host name or address; absent when the item did not decode
    std::optional<std::string> port;  // port number as decimal text; absent likewise
};
