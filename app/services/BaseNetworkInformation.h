// The machine's local address (of the route to a public address) and the
// hardware address of the interface that carries it.
#pragma once

#include <optional>
#include <string>

class BaseNetworkInformation {
public:
    // Address the route lookup aims at (no packet is sent): the setting
    // "RouteProbeAddress", else 192.0.2.1.
    static std::string routeProbeAddress();
    // The local IPv4 address the system picks for `probe` (UDP connect, no
    // packet), or none without a route.
    static std::optional<std::string> getLoaclIp();
    static std::optional<std::string> getLoaclIp(const std::string& probe);
    // Hardware address of the up interface holding `address`, as
    // "0A:1B:2C:3D:4E:5F" (withColone) or "0A1B2C3D4E5F"; none for an absent
    // address, "127.0.0.1", an interface that is down or has no hardware address.
    static std::optional<std::string> getMacAddress(const std::optional<std::string>& address,
                                                    bool withColone);
};
