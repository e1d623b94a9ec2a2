#include "candidates.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <exception>
#include <nlohmann/json.hpp>

namespace libzkhp {

const std::vector<std::pair<std::string, int>> DATATYPES = {
    {"mapping_type", MAPPING_TYPE}, {"filtering_type", FILTERING_TYPE}, {"public_ip", PUBLIC_IP},
    {"public_port", PUBLIC_PORT},   {"local_ip", LOCAL_IP},             {"source_ip", SOURCE_IP},
    {"source_port", SOURCE_PORT},   {"private_ip", PRIVATE_IP},         {"private_port", PRIVATE_PORT},
    {"is_server", IS_SERVER},       {"error_set", ERROR_SET},
};

const std::vector<std::string> kStunIPs = {
    "stun.curalis.net",
    "stun.voipgate.com",
    "stun.sipnet.net",
    "stun.l.google.com:19302",
};

namespace {
using json = nlohmann::json;

// nlohmann's default object is a std::map: members come out in ascending
// byte order of their keys, and dump() without indent is the compact form.
std::string writeText(const discovery_info& info, bool isServer)
{
    json j;
    j["mapping_type"] = info.mapping_type;
    j["filtering_type"] = info.filtering_type;
    j["public_ip"] = info.public_ip;
    j["public_port"] = info.public_port;
    j["source_ip"] = info.source_ip;
    j["source_port"] = info.source_port;
    j["local_ip"] = json::array();
    for (const auto& [ip, port] : info.local_ip)
        j["local_ip"].push_back(json{{"private_ip", ip}, {"private_port", port}});
    j["is_server"] = isServer;
    j["error_set"] = info.error_set;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Integer members take any number or boolean; at() throws for a missing
// member, and the typed reads throw for null or a wrong type.
int readInt(const json& j, const char* key)
{
    const json& v = j.at(key);
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= INT_MIN && d <= INT_MAX))
            throw std::out_of_range(std::string("number out of range: ") + key);
        return static_cast<int>(d);
    }
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT_MAX))
            throw std::out_of_range(std::string("number out of range: ") + key);
        return static_cast<int>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < INT_MIN || n > INT_MAX)
            throw std::out_of_range(std::string("number out of range: ") + key);
        return static_cast<int>(n);
    }
    throw std::invalid_argument(std::string("not a number: ") + key);
}

std::string readString(const json& j, const char* key)
{
    const json& v = j.at(key);
    if (!v.is_string())
        throw std::invalid_argument(std::string("not a string: ") + key);
    return v.get<std::string>();
}

bool readBool(const json& j, const char* key)
{
    const json& v = j.at(key);
    if (!v.is_boolean())
        throw std::invalid_argument(std::string("not a boolean: ") + key);
    return v.get<bool>();
}
}  // namespace

Candidates::Candidates(discovery_info& info)
{
    error_set = info.error_set;
    local_ip = info.local_ip;
    mapping_type = info.mapping_type;
    filtering_type = info.filtering_type;
    public_ip = info.public_ip;
    public_port = info.public_port;
    source_ip = info.source_ip;
    source_port = info.source_port;
    Encode(info);
}

Candidates::Candidates(char* text)
{
    Encode(text);
}

Candidates::Candidates(const char* text, size_t length)
{
    Encode(text, length);
}

int Candidates::Encode(discovery_info& info)
{
    text_ = writeText(info, is_server_);
    return static_cast<int>(text_.size());
}

void Candidates::Encode(char* text)
{
    if (!text)
        return;
    Encode(text, std::strlen(text));
}

void Candidates::Encode(const char* text, size_t length)
{
    if (!text)
        return;
    // The sender ends its text with a zero byte; a text cut short ends at the
    // given length, never beyond it.
    const void* zero = std::memchr(text, '\0', length);
    if (zero)
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
    try {
        const json j = json::parse(text, text + length);
        mapping_type = readInt(j, "mapping_type");
        filtering_type = readInt(j, "filtering_type");
        public_ip = readString(j, "public_ip");
        public_port = readInt(j, "public_port");
        source_ip = readString(j, "source_ip");
        source_port = readInt(j, "source_port");
        const json& list = j.at("local_ip");
        if (!list.is_array())
            throw std::invalid_argument("local_ip is not an array");
        local_ip.clear();
        for (const json& entry : list) {
            std::string ip = readString(entry, "private_ip");
            int port = readInt(entry, "private_port");
            local_ip.emplace_back(std::move(ip), port);
        }
        is_server_ = readBool(j, "is_server");
        error_set = readBool(j, "error_set");
        text_ = j.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Not JSON or a member missing or mistyped: keep what was read so far.
    }
}

const char* Candidates::Array()
{
    Encode(*this);
    return text_.c_str();
}

int Candidates::ArrayLen()
{
    return Encode(*this);
}

void Candidates::GetDiscoveryInfo(discovery_info& info)
{
    info.error_set = error_set;
    info.local_ip.clear();
    info.local_ip = local_ip;
    info.mapping_type = mapping_type;
    info.filtering_type = filtering_type;
    info.public_ip = public_ip;
    info.public_port = public_port;
    info.source_ip = source_ip;
    info.source_port = source_port;
}

void Candidates::SetServerEnabled(bool enabled)
{
    if (is_server_ == enabled)
        return;
    is_server_ = enabled;
    Encode(*this);
}

}  // namespace libzkhp
