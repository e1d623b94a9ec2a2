/*
 * Converts a ZKProxyInfo to and from a CBOR map keyed by its field names. Two parallel tables pair
 * each text key with the member that holds it, so archive and unarchive walk the same list, and
 * the tables must keep the same order and length.
 */
#include "proxy/ZKProxyInfo.h"

#include "platform/Cbor.h"

#include <nlohmann/json.hpp>

namespace {

const char* const kTextKeys[] = {"proxyAutoPacUrl", "proxyServer", "proxyPort", "proxyUser", "proxyPassword"};

std::optional<std::string> ZKProxyInfo::*const kTextFields[] = {
    &ZKProxyInfo::proxyAutoPacUrl, &ZKProxyInfo::proxyServer, &ZKProxyInfo::proxyPort,
    &ZKProxyInfo::proxyUser, &ZKProxyInfo::proxyPassword};

}  // namespace

std::vector<std::uint8_t> ZKProxyInfo::archive() const
{
    // proxyType is always written; a text field is written only when set, so an absent key decodes
    // back to none.
    nlohmann::json object = {{"proxyType", proxyType}};
    for (size_t i = 0; i < std::size(kTextKeys); ++i)
        if (const auto& value = this->*kTextFields[i])
            object[kTextKeys[i]] = *value;
    return nlohmann::json::to_cbor(object);
}

std::optional<ZKProxyInfo> ZKProxyInfo::unarchive(const std::vector<std::uint8_t>& bytes)
{
    auto object = curalis::platform::decodeCbor(bytes.data(), bytes.size());
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    ZKProxyInfo info;
    if (auto type = object.find("proxyType"); type != object.end()) {
        // A key with the wrong type rejects the whole record, while keys not in the tables are
        // ignored.
        if (!type->is_number_integer())
            return std::nullopt;
        info.proxyType = type->get<std::int64_t>();
    }
    for (size_t i = 0; i < std::size(kTextKeys); ++i) {
        auto it = object.find(kTextKeys[i]);
        if (it == object.end())
            continue;
        if (!it->is_string())
            return std::nullopt;
        info.*kTextFields[i] = it->get<std::string>();
    }
    return info;
}
