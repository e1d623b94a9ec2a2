/*
 * Owns one libplist tree: the constructor parses through the platform parser, and a failed parse
 * leaves a null root. The destructor and move assignment release the tree with plist_free. Moves
 * hand the root over and null the source, so each tree is freed exactly once.
 */
#include "model/PropertyList.h"

#include "PlistText.h"

#include <utility>

PropertyList::PropertyList(std::string_view data) : root_(curalis::platform::parsePropertyList(data)) {}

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
    // A root that is an array or a single value gives none instead of a lookup.
    if (!root_ || plist_get_node_type(root_) != PLIST_DICT) return std::nullopt;
    return stringValue(plist_dict_get_item(root_, key.c_str()));
}

std::optional<std::string> PropertyList::stringValue(plist_t node) {
    return curalis::platform::plistStringText(node);
}
