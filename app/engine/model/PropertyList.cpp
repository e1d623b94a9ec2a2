#include "model/PropertyList.h"

#include "PlistText.h"

#include <limits>
#include <utility>

PropertyList::PropertyList(std::string_view data) {
    // libplist reads a zero length as "nothing to parse" only in some
    // versions; and its length is 32 bits wide.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root_);
}

PropertyList::~PropertyList() {
    if (root_) plist_free(root_);
}

PropertyList::PropertyList(PropertyList&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    if (this != &other) {
        if (root_) plist_free(root_);
        root_ = std::exchange(other.root_, nullptr);
    }
    return *this;
}

std::optional<std::string> PropertyList::stringForKey(const std::string& key) const {
    if (!root_ || plist_get_node_type(root_) != PLIST_DICT) return std::nullopt;
    return stringValue(plist_dict_get_item(root_, key.c_str()));
}

std::optional<std::string> PropertyList::stringValue(plist_t node) {
    return curalis::platform::plistStringText(node);
}
