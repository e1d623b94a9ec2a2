// A parsed property list (XML or binary form) that owns its libplist tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

class PropertyList {
public:
    // Parses `data` in either form; valid() tells whether it was a property
    // list within the nesting and size limits of platform/Nesting.h.
    explicit PropertyList(std::string_view data);
    ~PropertyList();
    PropertyList(PropertyList&& other) noexcept;
    PropertyList& operator=(PropertyList&& other) noexcept;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;

    bool valid() const { return root_ != nullptr; }
    plist_t root() const { return root_; }

    // The text of `key` in the root dictionary; none when the root is no
    // dictionary, the key is missing or its value is not a text.
    std::optional<std::string> stringForKey(const std::string& key) const;

    // The text of a string node; none for any other node.
    static std::optional<std::string> stringValue(plist_t node);

private:
    plist_t root_ = nullptr;
};
