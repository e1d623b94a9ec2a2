/*
 * Reads facts about this machine's network from the operating system, keeping no state between
 * calls. subnetAddress walks the getifaddrs list for an IPv4 entry whose address text equals the
 * given text and formats that entry's netmask. isEnablePort tries to bind a fresh TCP socket, and
 * getEnablePort probes up to 100 ports in turn with it.
 */
#include "proxy/NetworkInfomation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::optional<std::string> NetworkInfomation::subnetAddress(const std::string& address)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> mask;
    // The loop ends at the first matching entry, because mask is then set.
    for (ifaddrs* i = list; i && !mask; i = i->ifa_next) {
        // Only IPv4 entries carry a dotted address; an IPv6 entry read the
        // same way would compare its flow label.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (address != text)
            continue;
        char maskText[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, maskText, sizeof maskText);
        mask = maskText;
    }
    ::freeifaddrs(list);
    return mask;
}

bool NetworkInfomation::isEnablePort(int port)
{
    if (port < 0 || port > 65535)
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The socket is closed right away, so a true answer only says the port was free at the moment
    // of the call.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int NetworkInfomation::getEnablePort(int first)
{
    // For first = 8000 this tries 8000 through 8099 and returns the lowest port that binds.
    for (int port = first; port < first + 100; ++port)
        if (isEnablePort(port))
            return port;
    return -1;
}
