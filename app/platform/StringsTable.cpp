/*
 * Turns strings-table text into a sorted key-to-value map. parse first strips a UTF-8 byte-order
 * mark, or converts UTF-16 text to UTF-8 in the byte order its mark names. It then runs a
 * cursor-based Parser that skips whitespace and comments between tokens and records each key =
 * value; pair. The first syntax error stops parsing: the entries read before it stay in the map,
 * and error_ gets a message with a line number. load reads the file with a size cap and reports
 * read failures through the same error_ field.
 */
#include "StringsTable.h"

#include <cctype>

#include "LocalFile.h"

namespace curalis::platform {

namespace {

// Encodes one code point as one to four bytes, chosen by range: U+00E9 becomes 0xC3 0xA9 (0xE9 >>
// 6 = 3 gives 0xC3, and 0xE9 & 0x3F = 0x29 gives 0xA9).
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 text (after its byte-order mark) to UTF-8.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    std::string out;
    // Reads two bytes per unit; an odd trailing byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        char32_t unit = bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const auto c0 = static_cast<unsigned char>(bytes[i + 2]);
            const auto c1 = static_cast<unsigned char>(bytes[i + 3]);
            const char32_t low = bigEndian ? (c0 << 8 | c1) : (c1 << 8 | c0);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                // Steps over the low unit as well; a high surrogate without a low one is encoded
                // on its own.
                i += 2;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Reads entries into `entries`; returns an error text, or empty.
    std::string run(std::map<std::string, std::string>& entries)
    {
        // Each pass reads one entry; the loop ends cleanly once only whitespace and comments
        // remain.
        for (;;) {
            skipSpaceAndComments();
            if (pos_ >= text_.size()) {
                return {};
            }
            std::string key, value;
            if (!token(key)) {
                return where("expected a key");
            }
            skipSpaceAndComments();
            if (peek() == ';') {
                ++pos_;  // "key"; means key = key
                // A key that appears again overwrites the earlier value.
                entries[key] = key;
                continue;
            }
            if (peek() != '=') {
                return where("expected '='");
            }
            ++pos_;
            skipSpaceAndComments();
            if (!token(value)) {
                return where("expected a value");
            }
            skipSpaceAndComments();
            if (peek() != ';') {
                return where("expected ';'");
            }
            ++pos_;
            entries[key] = value;
        }
    }

private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    // The line number is computed only when an error is reported, by counting the newlines before
    // pos_.
    std::string where(const std::string& what) const
    {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            line += text_[i] == '\n';
        }
        return what + " at line " + std::to_string(line);
    }

    void skipSpaceAndComments()
    {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "/*") {
                const auto end = text_.find("*/", pos_ + 2);
                pos_ = end == std::string_view::npos ? text_.size() : end + 2;
            } else if (text_.substr(pos_, 2) == "//") {
                const auto end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else {
                return;
            }
        }
    }

    // A quoted string with escapes, or a bare word of letters, digits and "_.-".
    bool token(std::string& out)
    {
        // A bare word is empty when the first character is not allowed, so an entry that starts
        // with '=' reports "expected a key".
        if (peek() != '"') {
            const std::size_t start = pos_;
            // The cast to unsigned char keeps bytes above 0x7F valid input for std::isalnum.
            while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                           text_[pos_] == '_' || text_[pos_] == '.' || text_[pos_] == '-')) {
                ++pos_;
            }
            out.assign(text_.substr(start, pos_ - start));
            return pos_ > start;
        }
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                return false;
            }
            const char e = text_[pos_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            case 'U':
            case 'u': {
                if (pos_ + 4 > text_.size()) {
                    return false;
                }
                char32_t code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = text_[pos_++];
                    code <<= 4;
                    if (h >= '0' && h <= '9') code |= h - '0';
                    else if (h >= 'a' && h <= 'f') code |= h - 'a' + 10;
                    else if (h >= 'A' && h <= 'F') code |= h - 'A' + 10;
                    else return false;
                }
                appendUtf8(out, code);
                break;
            }
            default: out += e; break;  // \" \\ \' and anything else stand for themselves
            }
        }
        // Reached when the text ends before the closing quote.
        return false;  // unterminated
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

StringsTable StringsTable::parse(std::string_view text)
{
    StringsTable table;
    std::string converted;
    // FF FE marks little-endian UTF-16 and FE FF big-endian; the mark itself is dropped before
    // conversion.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
        converted = utf16ToUtf8(text.substr(2), false);
        // text now views `converted`, which lives until the end of this function and so outlives
        // the parser.
        text = converted;
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFE &&
               static_cast<unsigned char>(text[1]) == 0xFF) {
        converted = utf16ToUtf8(text.substr(2), true);
        text = converted;
    } else if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // The Parser fills table.entries_ directly, which is why entries read before an error are
    // kept.
    table.error_ = Parser(text).run(table.entries_);
    return table;
}

StringsTable StringsTable::load(const std::filesystem::path& file)
{
    const auto read = readRegularFile(file, kMaxDataFileSize);
    if (!read.ok()) {
        StringsTable table;
        // The message is the file path followed by the read failure's reason.
        table.error_ = file.string() + " " + read.reason();
        return table;
    }
    return parse(read.data);
}

std::string StringsTable::lookup(const std::string& key) const
{
    auto it = entries_.find(key);
    // A missing key gives the key itself, so untranslated text shows its key.
    return it == entries_.end() ? key : it->second;
}

std::optional<std::string> StringsTable::find(const std::string& key) const
{
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace curalis::platform
