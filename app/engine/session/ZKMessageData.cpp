/*
 * Builds and parses agent packets in a byte vector read through a cursor, position_. The add
 * methods append little-endian fields to data_; the read methods consume them from position_ and
 * return -1, false or nothing when too few bytes remain. Strings are checked against the chosen
 * Encoding both when written and when read. getDataForSending puts size - 4 in front of the buffer
 * for the socket client's framing.
 */
#include "session/ZKMessageData.h"

#include <algorithm>
#include <cstring>

namespace {

void putInt32(ZKMessageData::Bytes& out, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(v >> shift));
}

std::int32_t getInt32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                     std::uint32_t(p[3]) << 24);
}

// Whether bytes form well-formed UTF-8 (no overlongs, no surrogates).
bool validUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = std::uint8_t(s[i]);
        // The lead byte gives the continuation count: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3; a
        // continuation byte or 0xF8 and above gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        // This rejects a truncated sequence: "\xE2\x82" at i = 0 gives 0 + 2 >= 2. For ASCII the +
        // 1 means the check never fires.
        if (extra < 0 || i + extra >= s.size() + (extra == 0)) return false;
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07.
        std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto d = std::uint8_t(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin rejects overlong forms; e.g. C0 80 decodes to 0, which is below 0x80.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += std::size_t(extra) + 1;
    }
    return true;
}

}  // namespace

ZKMessageData::Bytes ZKMessageData::getDataForSending() const
{
    Bytes out;
    out.reserve(data_.size() + 4);
    // A 12-byte buffer gets L = 8; an empty buffer would get -4.
    putInt32(out, std::int32_t(data_.size()) - 4);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
}

ZKMessageData::Bytes ZKMessageData::getDataOfRemaining() const
{
    // This relies on position_ never exceeding the size, which every read keeps true.
    return Bytes(data_.begin() + std::ptrdiff_t(position_), data_.end());
}

bool ZKMessageData::setData(const Bytes& data)
{
    clearData();
    data_ = data;
    return true;
}

void ZKMessageData::clearData()
{
    // The old bytes are zeroed before the clear, so they do not linger in the retained capacity.
    std::fill(data_.begin(), data_.end(), 0);
    data_.clear();
    position_ = 0;
}

bool ZKMessageData::representable(const std::string& text) const
{
    if (encoding_ == Encoding::UTF8) return validUtf8(text);
    return std::all_of(text.begin(), text.end(), [](char c) { return std::uint8_t(c) < 0x80; });
}

void ZKMessageData::addString(const std::optional<std::string>& text)
{
    // Writing n = 0 in place of the text keeps the following fields where a reader expects them.
    if (!text || !representable(*text) || text->size() > std::size_t(INT32_MAX)) {
        putInt32(data_, 0);
        return;
    }
    putInt32(data_, std::int32_t(text->size()));
    data_.insert(data_.end(), text->begin(), text->end());
}

void ZKMessageData::addInteger(std::int32_t value)
{
    putInt32(data_, value);
}

void ZKMessageData::addBOOL(bool value)
{
    data_.push_back(value ? 1 : 0);
}

void ZKMessageData::addData(const Bytes& data)
{
    putInt32(data_, std::int32_t(data.size()));
    data_.insert(data_.end(), data.begin(), data.end());
}

bool ZKMessageData::isReadableString() const
{
    if (remaining() < 4) return false;
    const std::int32_t n = getInt32(data_.data() + position_);
    // Compared in 64 bits: n + 4 must not wrap.
    return n >= 0 && std::uint64_t(n) <= std::uint64_t(remaining()) - 4;
}

std::int32_t ZKMessageData::readInteger()
{
    const std::int32_t value = seekInteger();
    // The cursor moves only when a value was actually there, which matches the -1 case of
    // seekInteger.
    if (remaining() >= 4) position_ += 4;
    return value;
}

std::int32_t ZKMessageData::seekInteger() const
{
    if (remaining() < 4) return -1;
    return getInt32(data_.data() + position_);
}

bool ZKMessageData::readBool()
{
    if (remaining() < 1) return false;
    // Any byte other than 1 reads as false, but it is still consumed.
    return data_[position_++] == 1;
}

std::optional<std::string> ZKMessageData::readString()
{
    if (remaining() < 4) return std::nullopt;
    const std::int32_t n = readInteger();
    // n is checked against the bytes left after the length field.
    if (n < 0 || std::uint64_t(n) > std::uint64_t(remaining())) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(data_.data() + position_);
    // The cursor passes all n bytes even when the text is cut at a zero byte, so the next field
    // stays aligned.
    position_ += std::size_t(n);
    std::string text(start, std::size_t(n));
    text.resize(std::strlen(text.c_str()));  // up to the first zero byte
    // A rejected text has still been consumed along with its length.
    if (!representable(text)) return std::nullopt;
    return text;
}

void ZKMessageData::readDummyDataWithType(int type)
{
    // An empty buffer skips nothing; any type other than 0 or 1 also skips nothing.
    if (isEmpty()) return;
    if (type == 1) {
        readString();
        readString();
    } else if (type == 0) {
        readInteger();
    }
}
