/*
 * Checks, writes and reads the fixed header. Packing validates the type and range before any byte
 * goes out, then writes the type/version byte, the u32 tag, the fragment byte and the encoded
 * remaining length. Unpack marks the reader index, so an incomplete remaining length rewinds the
 * buffer to the message start.
 */
#include "fixed_packer.h"

void FixedPacker::CheckFixedHeader() const
{
    int type = header_.message_type;
    bool valid = (type >= kConnect && type <= kDisconnect) || (type >= kAudio && type <= kPhaseSpaceEvent);
    if (!valid)
        throw Error("Invalid message_type: %d", type);
}

bool FixedPacker::Packing(ByteBuf& buf)
{
    CheckFixedHeader();
    if (header_.remaining_length < 0 || header_.remaining_length > kMaxRemainingLength)
        throw Error("remaining_length should in range 0.. %d found %d", kMaxRemainingLength,
                    header_.remaining_length);
    // Type in the high nibble, version in the low: type 11 with version 2 gives 0xB2.
    buf.WriteByte((header_.message_type << 4) | (header_.version & 0x0F));
    buf.WriteInt32(static_cast<int32_t>(header_.tag_number));
    buf.WriteByte(header_.fragment_type);
    PackingRemainingLength(buf, static_cast<unsigned int>(header_.remaining_length));
    return true;
}

bool FixedPacker::Unpack(ByteBuf& buf)
{
    if (buf.ReadableBytes() < LeastPacketSize())
        return false;
    buf.MarkReaderIndex();
    uint8_t type = ReadMessageType(buf);
    uint8_t version = ReadVersion(buf);
    uint32_t tag = buf.ReadUnsignedInt32();
    uint8_t fragment = ReadFragmentType(buf);
    int remaining = UnpackRemainingLength(buf);
    if (remaining < 0) {
        buf.ResetReaderIndex();
        return false;
    }
    // The stored header changes only after the whole header has parsed.
    header_.message_type = type;
    header_.version = version;
    header_.tag_number = tag;
    header_.fragment_type = fragment;
    header_.remaining_length = remaining;
    return true;
}
