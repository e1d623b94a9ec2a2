// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Decoding
// is strict: any character outside the alphabet (line breaks included), a
// length that is not a multiple of four or misplaced padding gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Base64 {
public:
    // The Base64 form of the text's bytes.
    static std::string Base64Encoding(std::string_view text);
    // The decoded bytes as text; none when the input is not strict Base64 or
    // the bytes are not valid UTF-8.
    static std::optional<std::string> Base64Decoding(std::string_view encoded);

    // Byte-level forms of the same codec.
    static std::string encode(const std::uint8_t* data, std::size_t length);
    static std::string encode(const std::vector<std::uint8_t>& data) { return encode(data.data(), data.size()); }
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view encoded);
};
