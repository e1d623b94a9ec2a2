#include "PlistText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Nesting.h"

namespace curalis::platform {

plist_t parsePropertyList(std::string_view data)
{
    // libplist reads a zero length as "nothing to parse" only in some
    // versions, and its length is 32 bits wide.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max() || !propertyListWithinLimits(data)) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    return root;
}

std::optional<std::string> plistStringText(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr || std::strlen(text) != length) {
        return std::nullopt;
    }
    return std::string(text, length);
}

std::optional<std::string> plistKeyText(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_KEY) {
        return std::nullopt;
    }
    // No libplist call tells a key's length, and plist_get_key_val aborts on
    // a key with a zero byte. The XML writer copies a key's bytes as they
    // are, so the key's own XML form holds a zero byte exactly then.
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (xml == nullptr) {
        return std::nullopt;
    }
    const bool holdsZero = std::memchr(xml, 0, length) != nullptr;
    plist_to_xml_free(xml);
    if (holdsZero) {
        return std::nullopt;
    }
    char* key = nullptr;
    plist_get_key_val(node, &key);
    if (key == nullptr) {
        return std::nullopt;
    }
    std::string text(key);
    std::free(key);
    return text;
}

}  // namespace curalis::platform
