// Texts out of a libplist tree that never abort the process. libplist's own
// getters assert that a text holds no zero byte, and a binary property list
// can carry one (UTF-16 with U+0000); such a text is no usable text here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace curalis::platform {

// The property list `data` holds (XML or binary form), or null when it is
// none, or when it nests deeper or unfolds into more values than Nesting.h
// allows (libplist's readers recurse per level and copy shared objects).
// The caller frees the tree with plist_free.
plist_t parsePropertyList(std::string_view data);

// The text of a string node; none for any other node or a text with a zero byte.
std::optional<std::string> plistStringText(plist_t node);

// The text of a dictionary key node (plist_dict_item_get_key); none for any
// other node or a key with a zero byte.
std::optional<std::string> plistKeyText(plist_t node);

}  // namespace curalis::platform
