// How deep values may nest in the structured data the program reads from
// files and from other processes (JSON, CBOR, property lists), and the checks
// that hold it. The readers recurse (nlohmann's CBOR reader, libplist's
// readers) or leave a value whose copy, dump and comparison recurse, one
// stack frame per level: data nested a few hundred thousand levels deep
// crashes the process. Each check walks the bytes once without recursion,
// before the real reader sees them, and only answers whether the data stays
// within the limit; malformed data is left for the reader to refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace curalis::platform {

// The deepest nesting accepted: the program's own data nests at most about
// five levels (a settings list, a server list's language, sector and item, an
// IPC envelope holding a record); 64 leaves ample room for a peer's extra
// members and keeps every recursive walk of a value within a few kilobytes of
// stack, also on small worker stacks and under AddressSanitizer.
inline constexpr std::size_t kMaxDataNesting = 64;

// A property list unfolds every shared object once per reference (libplist
// copies it), so a binary list of a few hundred bytes can stand for billions
// of values. At most this many values are accepted: far above the server
// list (some hundred items) and any Info.plist, and about as many as an XML
// list of the local file limit can hold.
inline constexpr std::size_t kMaxPropertyListValues = 1u << 18;

// True unless the JSON text opens more than `maxDepth` arrays and objects at
// once (strings are skipped as JSON reads them).
bool jsonNestingWithin(std::string_view text, std::size_t maxDepth = kMaxDataNesting);

// The JSON value of `text`, or a discarded value when the text is no JSON or
// nests deeper than `maxDepth`. Never throws.
nlohmann::json parseJson(std::string_view text, std::size_t maxDepth = kMaxDataNesting);

// True unless the CBOR item at `data` opens more than `maxDepth` arrays,
// maps and tags at once.
bool cborNestingWithin(const std::uint8_t* data, std::size_t size, std::size_t maxDepth = kMaxDataNesting);

// True unless the property list (XML or binary form, as libplist tells them
// apart) nests deeper than `maxDepth` or, in the binary form, refers to an
// object from within itself or unfolds into more than `maxValues` values.
// The XML form counts elements, so a list's <plist> and leaf elements count
// as levels too.
bool propertyListWithinLimits(std::string_view data, std::size_t maxDepth = kMaxDataNesting,
                              std::size_t maxValues = kMaxPropertyListValues);

}  // namespace curalis::platform
