// The library's small JSON layer over nlohmann json: parsing texts received
// from the relay, typed field lookups, and the readable text form in which
// target lists are written.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zknet::json {

using Value = nlohmann::json;

// The parsed value, or nothing when the text is not JSON.
std::optional<Value> Parse(std::string_view text);

// The readable form: every value on a line of its own, nested lines indented
// by one tab per level, a blank after each colon, every line ended by a line feed.
std::string WriteReadable(const Value& value);

// A number member of an object that fits an unsigned 32-bit value (integral
// numbers written as floating point are accepted); false otherwise.
bool GetUInt32(const Value& object, const char* key, uint32_t& out);
// A string member of an object; false when absent or not a string.
bool GetString(const Value& object, const char* key, std::string& out);

// The member list of a data header: the empty text (every member) when tags
// is null, else an array of {"instant_tag": tag} in the order given.
std::string TargetListText(const unsigned* tags, int count);

}  // namespace zknet::json
