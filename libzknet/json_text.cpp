/*
 * Wraps nlohmann json for the library. Parse turns text into a value without throwing. GetUInt32
 * and GetString read typed members of an object and refuse wrong kinds or values out of range.
 * TargetListText builds an array of tag objects, which WriteReadable turns into tab-indented text.
 */
#include "json_text.h"

#include <cmath>

namespace zknet::json {

std::optional<Value> Parse(std::string_view text)
{
    // With no callback and exceptions off, text that is not JSON yields a discarded value instead
    // of throwing; that becomes nullopt.
    Value value = Value::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string WriteReadable(const Value& value)
{
    // Invalid UTF-8 inside strings is replaced instead of throwing, and non-ASCII characters are
    // written unescaped.
    return value.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool GetUInt32(const Value& object, const char* key, uint32_t& out)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    if (it == object.end())
        return false;
    if (it->is_number_unsigned()) {
        uint64_t n = it->get<uint64_t>();
        if (n > UINT32_MAX)
            return false;
        out = static_cast<uint32_t>(n);
        return true;
    }
    if (it->is_number_integer()) {
        int64_t n = it->get<int64_t>();
        if (n < 0 || n > static_cast<int64_t>(UINT32_MAX))
            return false;
        out = static_cast<uint32_t>(n);
        return true;
    }
    // A float counts only when whole and in range: 7.0 gives 7, while 7.5 or -1.0 returns false.
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (!std::isfinite(d) || d < 0 || d > static_cast<double>(UINT32_MAX) || std::floor(d) != d)
            return false;
        out = static_cast<uint32_t>(d);
        return true;
    }
    return false;
}

bool GetString(const Value& object, const char* key, std::string& out)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

std::string TargetListText(const unsigned* tags, int count)
{
    if (tags == nullptr)
        return std::string();
    Value list = Value::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Value{{"instant_tag", tags[i]}});
    return WriteReadable(list);
}

}  // namespace zknet::json
