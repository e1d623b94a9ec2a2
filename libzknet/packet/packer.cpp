/*
 * Implements the field codecs declared for Packer: reading the two halves of a header byte, the
 * remaining length in 7-bit groups, and strings prefixed with a u16 count. Each read moves the
 * ByteBuf's reader index, so callers must read fields in wire order. ReadRightFourBit depends on
 * coming right after a read of the same byte. Writes append to the buffer, and the encoders throw
 * Error rather than write a value their field cannot hold.
 */
#include "packer.h"

#include <cstring>

const char* const PROTOCOL_NAME = "zknet";

uint8_t Packer::ReadLeftFourBit(ByteBuf& buf)
{
    return static_cast<uint8_t>(buf.ReadUnsignedByte() >> 4);
}

uint8_t Packer::ReadRightFourBit(ByteBuf& buf)
{
    // Rewinds one byte so the low four bits come from the byte the preceding read consumed,
    // leaving the reader index where that read left it.
    buf.ReaderIndex(buf.ReaderIndex() - 1);
    return static_cast<uint8_t>(buf.ReadUnsignedByte() & 0x0F);
}

uint8_t Packer::ReadFragmentType(ByteBuf& buf)
{
    return buf.ReadUnsignedByte();
}

int Packer::UnpackRemainingLength(ByteBuf& buf)
{
    int value = 0;
    for (int i = 0;; ++i) {
        if (!buf.IsReadable())
            return -1;
        uint8_t byte = buf.ReadUnsignedByte();
        if (i == 4)
            throw Error("Invalid remaining_length");
        // Example: bytes 0xAC 0x02 decode as 44 | (2 << 7) = 300.
        value |= (byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0)
            return value;
    }
}

void Packer::PackingRemainingLength(ByteBuf& buf, unsigned int value)
{
    if (value > static_cast<unsigned int>(kMaxRemainingLength))
        throw Error("remaining_length should in range 0.. %d found %d", kMaxRemainingLength, static_cast<int>(value));
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        buf.WriteByte(byte);
    } while (value != 0);
}

int Packer::RemainingLengthSize(unsigned int value)
{
    int size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

const char* Packer::DecodeString(ByteBuf& buf, std::string& out)
{
    if (!buf.IsReadable(2))
        return nullptr;
    int count = buf.ReadUnsignedShort();
    if (count > buf.ReadableBytes())
        return nullptr;
    const char* start = buf.ReadableArray();
    out.assign(start, strnlen(start, count));
    // Advances past the whole count, not just the text kept, so any bytes after a zero byte are
    // skipped and the next field starts in place.
    buf.AddReaderIndex(count);
    return out.c_str();
}

char* Packer::DecodeString(ByteBuf& buf)
{
    std::string text;
    if (DecodeString(buf, text) == nullptr)
        return nullptr;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void Packer::EncodeString(ByteBuf& buf, const std::string& text)
{
    if (text.size() > static_cast<size_t>(kMaxStringLength))
        throw Error("string of %zu bytes exceeds the field limit of %d", text.size(), kMaxStringLength);
    buf.WriteShort(static_cast<int>(text.size()));
    buf.WriteBytes(text.data(), static_cast<int>(text.size()));
}

void Packer::EncodeString(ByteBuf& buf, const char* text)
{
    if (text == nullptr) {
        buf.WriteShort(0);
        return;
    }
    EncodeString(buf, std::string(text));
}
