/*
 * Finds the local address the kernel would use to reach a probe address, then the hardware address
 * of the interface that carries it. getLoaclIp() reads the probe from the settings, routes a UDP
 * socket to it and reads back the bound local address. getMacAddress() matches that address text
 * against the interface list and formats the link-layer address of the same interface. The two
 * steps share nothing but the address string passed between them.
 */
#include "BaseNetworkInformation.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Settings.h"

std::string BaseNetworkInformation::routeProbeAddress()
{
    // The setting wins when present. Its text is parsed only later by inet_pton, so a malformed
    // setting makes getLoaclIp give none.
    return curalis::platform::Settings::shared().string("RouteProbeAddress").value_or("192.0.2.1");
}

std::optional<std::string> BaseNetworkInformation::getLoaclIp()
{
    return getLoaclIp(routeProbeAddress());
}

// Lets the kernel pick the route (and so the local address) for a datagram
// socket "connected" to the probe address; nothing is sent.
std::optional<std::string> BaseNetworkInformation::getLoaclIp(const std::string& probe)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(53);
    // Only dotted IPv4 text is accepted here; anything else gives none before a socket is opened.
    if (::inet_pton(AF_INET, probe.c_str(), &target.sin_addr) != 1) {
        return std::nullopt;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    // Connecting a datagram socket only fixes the route and binds a local address; without a route
    // it fails and the result stays none. The socket is closed on every path once it is open.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            std::fprintf(stderr, "getsockname() IPv4 error : %s\n", std::strerror(errno));
        } else if (local.ss_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && in->sin_addr.s_addr != 0) {
                result = text;
            }
        } else if (local.ss_family == AF_INET6) {
            char text[INET6_ADDRSTRLEN];
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
                result = text;
            }
        }
    }
    ::close(fd);
    return result;
}

namespace {

// Only IPv4 and IPv6 entries have text. AF_PACKET and other families give none, so they never
// match in the first pass of getMacAddress.
std::optional<std::string> addressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN];
    if (address->sa_family == AF_INET) {
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text)) {
            return std::string(text);
        }
    } else if (address->sa_family == AF_INET6) {
        if (::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text)) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

}  // namespace

// Finds the up interface that holds `address` and formats the six-byte
// hardware address of its AF_PACKET entry.
std::optional<std::string> BaseNetworkInformation::getMacAddress(const std::optional<std::string>& address,
                                                                 bool withColone)
{
    if (!address || address->empty() || *address == "127.0.0.1") {
        return std::nullopt;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::fprintf(stderr, "ioctl error %s\n", std::strerror(errno));
        return std::nullopt;
    }
    std::string interfaceName;
    // The first pass takes the name of the first up interface whose address, formatted the same
    // way, equals the given text. The comparison is textual, so an IPv6 address must be in
    // inet_ntop's form to match.
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        if (addressText(it->ifa_addr) == *address) {
            interfaceName = it->ifa_name;
            break;
        }
    }
    std::optional<std::string> result;
    // The second pass is skipped when no interface matched. Otherwise the AF_PACKET entry of that
    // interface carries its hardware address.
    for (ifaddrs* it = list; it != nullptr && !interfaceName.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || interfaceName != it->ifa_name ||
            (it->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // Any hardware address not six bytes long ends the search with none.
        if (link->sll_halen != 6) {
            break;
        }
        const unsigned char* m = link->sll_addr;
        char text[32];
        // Each byte prints as two upper-case hex digits, as "0A1B2C3D4E5F" or "0A:1B:2C:3D:4E:5F".
        // The 32-byte buffer holds the 17-character colon form.
        std::snprintf(text, sizeof text, withColone ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02X%02X%02X%02X%02X%02X",
                      m[0], m[1], m[2], m[3], m[4], m[5]);
        result = text;
        break;
    }
    ::freeifaddrs(list);
    return result;
}
