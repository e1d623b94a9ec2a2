/*
 * Gathers what the connector needs to know about this host and its peers: the IPv4 addresses of
 * the interfaces, a port that can be bound, an instance's private port range, and checks and
 * conversions for address texts. Interface names and adapter texts are matched without case
 * against fixed markers. Resolution goes through getaddrinfo. Ports and reachability are tested by
 * really binding or connecting a socket, so each answer holds only at the moment of the call. No
 * state is kept between calls.
 */
#include "netutil.h"

#include "../utils/zkhp_log.h"
#include "tcp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace libzkhp {

namespace {
constexpr size_t kMaxLocalAddrs = 10;

// Finds needle anywhere in haystack, comparing letters without case; an empty needle matches at
// once. Bytes go through unsigned char because tolower is undefined for negative values other than
// EOF.
bool containsNoCase(const std::string& haystack, const std::string& needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); });
    return it != haystack.end();
}

bool containsNoCase(const std::wstring& haystack, const std::wstring& needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
    return it != haystack.end();
}
}  // namespace

// Matches anywhere in the name and in any case, e.g. "vmware0" matches "VMware"; GetLocalAddrs
// stores the result as the address's virtual flag.
bool IsVirtualAdaptor(const std::string& name)
{
    for (const char* marker : {"VirtualBox", "VMware", "Hyper-V", "Loopback"})
        if (containsNoCase(name, marker))
            return true;
    return false;
}

// A plain text search for a 169.254 address, the link-local range an adapter takes when it got no
// address.
bool IsBridgedAdapter(const std::wstring& text)
{
    return text.find(L"169.254") != std::wstring::npos;
}

bool IsWiFi(const std::wstring& text)
{
    for (const wchar_t* marker : {L"Wireless", L"WiFi", L"802.11", L"Wi-Fi"})
        if (containsNoCase(text, marker))
            return true;
    return false;
}

// Only hex digits are accepted, so a "0x" prefix or a sign is refused and a valid text never gives
// a negative value; that keeps -1 free for failure. E.g. "ff" gives 255, while a 17-digit text
// overflows and gives -1.
long long hexToLongLong(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        ZKHP_LOG(ZKHP_LOG_INFO, "hexToLongLong: not a hexadecimal number: %s", text.c_str());
        return -1;
    }
    // strtoll sets errno but never clears it, so a stale ERANGE would fail a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 16);
    if (errno == ERANGE) {
        ZKHP_LOG(ZKHP_LOG_INFO, "hexToLongLong: out of range: %s", text.c_str());
        return -1;
    }
    return value;
}

// Splits 50000..65535 into 155 ranges of 100 and picks one by number modulo 155, folded into
// 0..154 so negative numbers work too. E.g. 3 gives 50300, 155 wraps to 50000, and -1 gives 154
// and so 65400.
int PrivatePortBase(int number)
{
    constexpr int base = 50000;
    constexpr int range = 100;
    constexpr int ranges = (65535 - base + 1) / range;
    return base + range * ((number % ranges + ranges) % ranges);
}

bool IsIPv4Literal(const std::string& text)
{
    in_addr addr;
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool IsUnicastIPv4(const std::string& text)
{
    in_addr addr;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return false;
    const uint32_t first = ntohl(addr.s_addr) >> 24;
    return first != 0 && first < 224;
}

std::string ResolveIPv4(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return std::string();
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(result);
    return text;
}

std::vector<std::pair<std::string, bool>> NetUtils::GetLocalAddrs()
{
    // Walked on every call: a host that keeps running while its addresses
    // change (another network, a VPN) must not announce, listen on and bind
    // STUN connections to the addresses it had when it first looked.
    std::vector<std::pair<std::string, bool>> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    // Linux lists every link-layer (AF_PACKET) entry before the first address
    // entry, so the whole list is walked.
    for (ifaddrs* it = list; it && addresses.size() < kMaxLocalAddrs; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        if (std::strcmp(text, "0.0.0.0") == 0 || std::strcmp(text, "127.0.0.1") == 0)
            continue;
        const std::string name = it->ifa_name ? it->ifa_name : "";
        addresses.emplace_back(text, IsVirtualAdaptor(name));
        ZKHP_LOG(ZKHP_LOG_DEBUG, "v4 %s IP Address %s", name.c_str(), text);
    }
    freeifaddrs(list);
    ZKHP_LOG(ZKHP_LOG_INFO, "GetLocalAddrs size %d", static_cast<int>(addresses.size()));
    return addresses;
}

int NetUtils::GetNextPort(int base, int range)
{
    // Clamping keeps every candidate within 1..65535: base 65530 with range 100 leaves range 6, so
    // ports 65530..65535.
    base = std::clamp(base, 1, 65535);
    range = std::clamp(range, 1, 65536 - base);
    // A generator of our own: the process's rand() state is the host's.
    std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    // Up to 100 random draws, each probed by a real bind; the port can be taken again before the
    // caller binds it.
    int port = base;
    for (int attempt = 0; attempt < 100; ++attempt) {
        port = base + static_cast<int>(random() % static_cast<unsigned>(range));
        if (IsUsablePort(port))
            return port;
    }
    return port;
}

// Binds a throw-away socket on every interface without SO_REUSEADDR and closes it at once, so the
// answer is only a snapshot.
bool NetUtils::IsUsablePort(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Reads the flags first and changes only O_NONBLOCK, so the other status flags stay as they were;
// -1 when the flags cannot be read.
int NetUtils::SetSockNonBlocking(int& fd, bool nonBlocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int NetUtils::GetAddressInfo(std::string host, std::string service, char* buffer, int size)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    // Returns 0 when the buffer is missing, size is not positive or resolution fails.
    if (!buffer || size <= 0 ||
        getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &result) != 0 || !result)
        return 0;
    char text[INET6_ADDRSTRLEN] = {0};
    if (result->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
    else if (result->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr, text, sizeof text);
    freeaddrinfo(result);
    const int length = std::min(static_cast<int>(std::strlen(text)), size - 1);
    std::memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = '\0';
    return length;
}

int NetUtils::TokenizeAddr(const std::string& text, std::string& host, int& port, const char* separator)
{
    const std::string sep = separator ? separator : ":";
    const size_t at = sep.empty() ? std::string::npos : text.find(sep);
    if (at == std::string::npos)
        return -1;
    const std::string number = text.substr(at + sep.size());
    // Splits at the first separator: "a:b:80" leaves "b:80" as the port text, which is refused. At
    // most five digits keeps atoi from overflowing before the 65535 check.
    if (number.empty() || number.size() > 5 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const int value = std::atoi(number.c_str());
    if (value > 65535)
        return -1;
    host = text.substr(0, at);
    port = value;
    return 0;
}

bool NetUtils::IsDomainName(std::string text)
{
    return std::count(text.begin(), text.end(), '.') < 3;
}

bool NetUtils::IsConnectable(std::string host, int port)
{
    // Connects a fresh socket from any local address with a 2000 ms limit; the probe's destructor
    // closes it.
    TcpSocket probe;
    return probe.ConnectTimout(host, port, std::string(), 0, 2000, -1) >= 0;
}

}  // namespace libzkhp
