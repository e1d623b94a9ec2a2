// The machine's proxy settings, read the way a Linux desktop user sets them:
// the environment first (https_proxy, http_proxy, no_proxy, in lower or
// upper case), and when it names no proxy, the GNOME desktop's settings
// (org.gnome.system.proxy through GIO; nothing when that schema is not
// installed). The record carries the keys the proxy decision reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace curalis::proxy {

struct SystemProxySettings {
    bool ProxyAutoConfigEnable = false;
    std::string ProxyAutoConfigURLString;
    bool HTTPSEnable = false;
    std::string HTTPSProxy;
    int HTTPSPort = 0;
    bool HTTPEnable = false;
    std::string HTTPProxy;
    int HTTPPort = 0;
    // Credentials written into the proxy setting itself (the user part of a
    // proxy URL, or the desktop's proxy authentication), per entry.
    std::optional<std::pair<std::string, std::string>> httpsCredentials;
    std::optional<std::pair<std::string, std::string>> httpCredentials;
    // Hosts that bypass the proxy (no_proxy): names, ".suffix" domains,
    // "*", addresses; ports are ignored.
    std::vector<std::string> bypass;

    // Reads the current settings.
    static SystemProxySettings read();
    // Whether a host is exempt from the proxy by `bypass`.
    bool bypasses(const std::string& host) const;
};

// A proxy given as a URL or "host:port" (as environment variables hold it):
// host, port (default 80 for http://, 443 for https://, else 8080) and the
// percent-decoded user information. None when there is no host.
struct ProxyUrl {
    std::string host;
    int port = 0;
    std::optional<std::pair<std::string, std::string>> credentials;
};
std::optional<ProxyUrl> parseProxyUrl(const std::string& text);

}  // namespace curalis::proxy
