#include "candidates.h"

#include "zkhp_log.h"

#include <algorithm>
#include <cctype>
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
std::string writeText(const discovery_info& info, bool isServer, const std::string& certHash)
{
    json j;
    if (!certHash.empty())
        j["cert_sha256"] = certHash;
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

bool isSha256Hex(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
}  // namespace

// One pass over the bytes, strings skipped, before the parser sees them: the
// parser itself copes with any depth, but whatever walks the value afterwards
// recurses once per level.
const char* PeerTextProblem(const char* text, size_t length)
{
    if (length > kMaxPeerTextBytes)
        return "too large";
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxPeerTextDepth)
                return "nested too deeply";
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return nullptr;
}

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
    text_ = writeText(info, is_server_, cert_sha256_);
    return static_cast<int>(text_.size());
}

void Candidates::Encode(char* text)
{
    if (!text)
        return;
    Encode(text, std::strlen(text));
}

bool Candidates::Encode(const char* text, size_t length)
{
    if (!text)
        return false;
    // The sender ends its text with a zero byte; a text cut short ends at the
    // given length, never beyond it.
    const void* zero = std::memchr(text, '\0', length);
    if (zero)
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
    if (const char* problem = PeerTextProblem(text, length)) {
        ZKHP_LOG(ZKHP_LOG_WARN, "candidate text refused: %s (%zu bytes)", problem, length);
        return false;
    }
    try {
        const json j = json::parse(text, text + length);
        // Optional: a sender that has no certificate hash leaves it out. One
        // that is there but no SHA-256 refuses the text, before any field
        // changes.
        if (j.is_object() && j.contains("cert_sha256")) {
            const json& hash = j.at("cert_sha256");
            if (!hash.is_string() || !isSha256Hex(hash.get<std::string>())) {
                ZKHP_LOG(ZKHP_LOG_WARN, "candidate text refused: %s", "cert_sha256 is no SHA-256");
                return false;
            }
            cert_sha256_ = lower(hash.get<std::string>());
        }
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
        // The members read, written anew: nothing of the peer's text beyond
        // them is kept or walked.
        text_ = writeText(*this, is_server_, cert_sha256_);
    } catch (const std::exception&) {
        // Not JSON or a member missing or mistyped: keep what was read so far.
    }
    return true;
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

void Candidates::SetCertificateHash(const std::string& hex)
{
    const std::string hash = lower(hex);
    if (cert_sha256_ == hash)
        return;
    cert_sha256_ = hash;
    Encode(*this);
}

}  // namespace libzkhp
