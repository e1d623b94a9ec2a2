/*
 * Encodes bytes as Base64 text and decodes it back. The text forms wrap the byte forms, and text
 * decoding also requires the decoded bytes to be valid UTF-8. kAlphabet maps 6-bit values to
 * characters for encoding, and kReverse, built from it at compile time, maps characters back for
 * decoding.
 */
#include "Base64.h"

#include <array>

#include "TextUtil.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the 64 alphabet characters, '=' included, maps to -1, so decode can reject it
// with a single lookup.
constexpr std::array<int, 256> makeReverse()
{
    std::array<int, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string Base64::encode(const std::uint8_t* data, std::size_t length)
{
    std::string out;
    // Reserves four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3
    // * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form a 24-bit value that is cut into four 6-bit indices. "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, that is "TWFu".
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", so "M" encodes as "TQ==".
    if (length - i == 1) {
        const std::uint32_t v = data[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view encoded)
{
    if (encoded.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!encoded.empty() && encoded.back() == '=') {
        // Only trailing '=' are left out of the loop below; an '=' anywhere earlier maps to -1 and
        // fails there.
        padding = encoded.size() >= 2 && encoded[encoded.size() - 2] == '=' ? 2 : 1;
    }
    std::vector<std::uint8_t> out;
    out.reserve(encoded.size() / 4 * 3);
    const std::size_t dataChars = encoded.size() - padding;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const int v = kReverse[static_cast<unsigned char>(encoded[i])];
        if (v < 0) {
            return std::nullopt;  // outside the alphabet, line breaks and inner "=" included
        }
        // Each character adds 6 bits, and a byte is written as soon as 8 are held. For "TQ==", T
        // and Q give 12 bits, 1232 >> 4 = 77 is written, and the last 4 bits are dropped.
        buffer = buffer << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    return out;
}

std::string Base64::Base64Encoding(std::string_view text)
{
    return encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::string> Base64::Base64Decoding(std::string_view encoded)
{
    auto bytes = decode(encoded);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!curalis::text::isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}
