// Address helpers: the host's IPv4 addresses, free ports, name resolution,
// address-text splitting and reachability tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace libzkhp {

class NetUtils {
public:
    // The host's IPv4 addresses (at most 10, never 0.0.0.0 or 127.0.0.1) with
    // a flag for virtual adapters, as they are at the call.
    static std::vector<std::pair<std::string, bool>> GetLocalAddrs();
    // A port in [base, base + range) that could be bound a moment ago; after
    // 100 misses, the last port tried.
    static int GetNextPort(int base, int range);
    static bool IsUsablePort(int port);
    static int SetSockNonBlocking(int& fd, bool nonBlocking);
    // Resolves host (any family) and writes the first address text into
    // buffer; returns its length, 0 when nothing resolved.
    static int GetAddressInfo(std::string host, std::string service, char* buffer, int size);
    // Splits "host<sep>port" at the first separator (":" when null). 0 on
    // success; -1 (host and port untouched) without a separator or without a
    // port number from 0 to 65535 after it.
    static int TokenizeAddr(const std::string& text, std::string& host, int& port,
                            const char* separator = nullptr);
    // True for texts with fewer than three dots.
    static bool IsDomainName(std::string text);
    // Whether a TCP connect to host:port succeeds within 2 s; closed at once.
    static bool IsConnectable(std::string host, int port);
    static std::vector<std::pair<std::string, bool>> GetWinAddresses() { return {}; }
};

bool IsVirtualAdaptor(const std::string& name);
bool IsBridgedAdapter(const std::wstring& text);
bool IsWiFi(const std::wstring& text);
long long hexToLongLong(const std::string& text);

// First port of an instance's private port range: 50000 + 100 x number,
// wrapping so that every range stays within 50000..65499.
int PrivatePortBase(int number);

// Whether text is a dotted IPv4 address.
bool IsIPv4Literal(const std::string& text);
// Whether text is a dotted IPv4 address that a peer can be reached at: a
// unicast one, not "this network" (0/8, which the kernel dials as this
// host), multicast (224/4), nor reserved or broadcast (240/4).
bool IsUnicastIPv4(const std::string& text);
// Resolves host to its first IPv4 address text; empty when none.
std::string ResolveIPv4(const std::string& host);

}  // namespace libzkhp
