/*
 * Scans byte strings as UTF-8 one sequence at a time: sequenceLength is the decoder that
 * validation and log-line escaping step with, and it returns 0 for anything malformed. Trimming
 * peels white-space characters off both ends repeatedly, and spaceAtBack reuses the front matcher
 * on the last bytes. forLogLine builds its output piece by piece and stops before a piece that
 * would pass the limit.
 */
#include "TextUtil.h"

#include <algorithm>
#include <cstdint>

namespace curalis::text {

namespace {

// Length of the UTF-8 sequence starting at `i`, or 0 when it is malformed.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, 0x80 to 0xBF are
    // continuation bytes, and 0xF5 and up would exceed the code-point range, so all of these
    // return 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits; E2 82 AC gives 0x2 << 12 | 0x02 << 6 | 0x2C =
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Two-byte overlongs are already excluded by the lead-byte range; here E0 80 80 decodes to 0
    // and is refused.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                          // surrogate
    if (cp > 0x10FFFF) return 0;
    return len;
}

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Byte length of a white-space character at the start of `s`, 0 when none.
std::size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(s[0]))) return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.substr(0, w.size()) == w) return w.size();
    return 0;
}

std::size_t spaceAtBack(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
    // Every multi-byte entry of the front table is two or three bytes long, so only tails of those
    // lengths are tried, and the front matcher must consume the whole tail.
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
        if (spaceAtFront(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    while (std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
    while (std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

std::string_view skipLeadingSpace(std::string_view text) {
    while (!text.empty() && isAsciiSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return text;
}

std::string lowerHex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(kHex[bytes[i] >> 4]);
        hex.push_back(kHex[bytes[i] & 0x0F]);
    }
    return hex;
}

std::string forLogLine(std::string_view text, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 24);
    std::string piece;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = sequenceLength(text, i);
        piece.clear();
        // Malformed bytes and C0 or DEL controls are escaped one byte at a time; byte 0xFF becomes
        // \xff and 0x1B becomes \x1b.
        if (n == 0 || c < 0x20 || c == 0x7F) {
            n = 1;
            switch (c) {
            case '\n': piece = "\\n"; break;
            case '\r': piece = "\\r"; break;
            case '\t': piece = "\\t"; break;
            default:
                piece = "\\x";
                piece += kHex[c >> 4];
                piece += kHex[c & 0xF];
            }
        } else {
            const std::string_view character = text.substr(i, n);
            const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            const bool separator = character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9";
            if (c1 || separator) {
                const unsigned code = c1 ? static_cast<unsigned char>(text[i + 1]) : (character.back() == '\xA8' ? 0x2028u : 0x2029u);
                piece = "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) piece += kHex[(code >> shift) & 0xF];
            } else {
                piece.assign(character);
            }
        }
        // Stopping at the first piece that would pass the limit keeps escapes and characters
        // whole; with limit 3, "ab\n" keeps "ab" because the two-byte escape would make 4.
        if (out.size() + piece.size() > limit) break;
        out += piece;
        i += n;
    }
    // The suffix goes beyond the limit and carries the full input length in bytes.
    if (i < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace curalis::text
