// The proxy the machine's settings name for one URL, for clients that
// follow the system proxy as the platform's own URL loading does: the
// auto-configuration script when one is set, else the HTTPS or HTTP entry
// by the URL's scheme, unless the host is exempt. Credentials come from the
// credential store, else from the proxy setting itself.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "proxy/SystemProxySettings.h"

namespace curalis::proxy {

struct ProxyChoice {
    std::string host;
    int port = 0;
    std::optional<std::pair<std::string, std::string>> credentials;
    // "http://host:port" (IPv6 in brackets), as clients take a proxy.
    std::string url() const;
};

// None: connect directly.
std::optional<ProxyChoice> proxyForUrl(const std::string& url, const SystemProxySettings& settings);

}  // namespace curalis::proxy
