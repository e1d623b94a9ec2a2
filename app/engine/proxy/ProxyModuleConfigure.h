// What a proxy test is about: the target to reach, and, for a manual
// setting, the proxy (or script) to use instead of the system settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ProxyModuleConfigure {
    // A host, or an address with a scheme; the auto-configuration step
    // rewrites it to the bare host.
    std::optional<std::string> targetAddress;
    std::int32_t targetPort = 0;
    // The target is reached over TLS: "https://" for the script lookup and
    // the HTTPS-proxy entries of the credential store.
    bool useSSL = false;
    bool isManualSetting = false;
    std::optional<std::string> proxyPacUrl;
    std::optional<std::string> proxyAddress;
    std::int32_t proxyPort = 0;
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPwd;
};
