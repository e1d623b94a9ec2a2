// The proxy a test found, as texts, with a strict archive form (CBOR with
// the field names as keys; decoding requires every text to be a text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ZKProxyInfo {
    std::int64_t proxyType = 0;
    std::optional<std::string> proxyAutoPacUrl;
    std::optional<std::string> proxyServer;
    std::optional<std::string> proxyPort;
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;

    std::vector<std::uint8_t> archive() const;
    // None when the bytes are no archive of this record.
    static std::optional<ZKProxyInfo> unarchive(const std::vector<std::uint8_t>& bytes);
};
