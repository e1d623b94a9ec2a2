// Keyed archives of the XPC records: a CBOR map with the records' own keys.
// Decoding is strict: a missing key or a value of another type is an error,
// never a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Executors.h"

using XPCBlob = std::vector<std::uint8_t>;

namespace xpc_archive {

// Parses a CBOR map; none (with `error`) when the bytes are no CBOR map.
std::optional<nlohmann::json> parseMap(const XPCBlob& blob, std::string& error);
// Strict field readers: none (with `error`) when the key is missing or the
// value has another type or range.
std::optional<std::int64_t> integerField(const nlohmann::json& map, const char* key, std::string& error);
std::optional<std::int32_t> int32Field(const nlohmann::json& map, const char* key, std::string& error);
std::optional<std::string> textField(const nlohmann::json& map, const char* key, std::string& error);
std::optional<XPCBlob> blobField(const nlohmann::json& map, const char* key, std::string& error);

// Console lines of the XPC library: the process's standard error, never the
// logger (the logger is itself a client of this library).
void console(const std::string& line);

// The serial queue on which every client manager delivers its delegate
// events. Never destroyed: a manager may be released by a task running there.
curalis::platform::SerialExecutor& clientEventQueue();

}  // namespace xpc_archive
