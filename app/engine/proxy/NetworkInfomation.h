// Small facts about the machine's network: an interface's netmask, and
// free TCP ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class NetworkInfomation {
public:
    // The netmask (dotted IPv4) of the first IPv4 interface whose address
    // is the given text; none when no interface has it.
    static std::optional<std::string> subnetAddress(const std::string& address);
    // Whether a TCP socket can be bound to the port on all IPv4 addresses.
    static bool isEnablePort(int port);
    // The first port from `first` to first + 99 that isEnablePort accepts;
    // -1 when none does.
    static int getEnablePort(int first);
};
