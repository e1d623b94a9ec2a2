/*
 * Reads CBOR archives into a json map and takes typed fields out of it. Each reader returns none
 * and writes a reason into `error`; none of them throws or falls back to a default. parseMap must
 * succeed before the field readers are used on its result. Each reader looks up its key through
 * find, and int32Field narrows the result of integerField. The file also writes console lines to
 * standard error and creates the client event queue on first use.
 */
#include "XPCArchive.h"

#include "platform/Cbor.h"

#include <cstdio>
#include <limits>

using nlohmann::json;

namespace xpc_archive {

std::optional<json> parseMap(const XPCBlob& blob, std::string& error)
{
    // Bad input comes back as a discarded value rather than an exception, and that is what is
    // checked next.
    json value = curalis::platform::decodeCbor(blob.data(), blob.size());
    if (value.is_discarded()) {
        error = "archive is not valid CBOR";
        return std::nullopt;
    }
    if (!value.is_object()) {
        error = "archive is not a keyed map";
        return std::nullopt;
    }
    return value;
}

namespace {
const json* find(const json& map, const char* key, std::string& error)
{
    const auto it = map.find(key);
    if (it == map.end()) {
        error = std::string("key \"") + key + "\" missing";
        return nullptr;
    }
    return &*it;
}
}  // namespace

std::optional<std::int64_t> integerField(const json& map, const char* key, std::string& error)
{
    const json* v = find(map, key, error);
    if (!v) {
        return std::nullopt;
    }
    // A signed value is taken directly; the json library marks non-negative numbers as unsigned,
    // and those are handled next.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        return v->get<std::int64_t>();
    }
    // An unsigned value is accepted only up to INT64_MAX, so 2^63 is rejected.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    error = std::string("key \"") + key + "\" is not a 64-bit integer";
    return std::nullopt;
}

std::optional<std::int32_t> int32Field(const json& map, const char* key, std::string& error)
{
    const auto value = integerField(map, key, error);
    if (!value) {
        return std::nullopt;
    }
    // For example, 3000000000 passes integerField but is rejected here.
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        error = std::string("key \"") + key + "\" is outside the 32-bit range";
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

std::optional<std::string> textField(const json& map, const char* key, std::string& error)
{
    const json* v = find(map, key, error);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        error = std::string("key \"") + key + "\" is not a string";
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<XPCBlob> blobField(const json& map, const char* key, std::string& error)
{
    const json* v = find(map, key, error);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_binary()) {
        error = std::string("key \"") + key + "\" is not a byte buffer";
        return std::nullopt;
    }
    // The bytes are copied into a new vector owned by the caller.
    return XPCBlob(v->get_binary().begin(), v->get_binary().end());
}

void console(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace xpc_archive

namespace xpc_archive {

curalis::platform::SerialExecutor& clientEventQueue()
{
    // This is a function-local static, so it is created once on first use, even across threads; it
    // is never deleted, so it also outlives static destruction.
    static auto* queue = new curalis::platform::SerialExecutor("com.talmoro.qx.xpc.client.events");
    return *queue;
}

}  // namespace xpc_archive
