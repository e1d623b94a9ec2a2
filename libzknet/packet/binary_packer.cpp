/*
 * Frames binary messages: data header, u32 data_size, then the payload piece.
 */
#include "binary_packer.h"

namespace ZKPSnet {

BinaryPacker::BinaryPacker(uint8_t version) : DataHeaderPacker(version)
{
    header_.message_type = kBinary;
}

bool BinaryPacker::Packing(ByteBuf& buf)
{
    // Remaining length counts the data-size field's 4 bytes plus payload_length_.
    PackHeaders(buf, payload_length_);
    buf.WriteInt32(static_cast<int32_t>(data_size_));
    return true;
}

bool BinaryPacker::Unpack(ByteBuf& buf)
{
    return UnpackGuarded(buf, [&] { data_size_ = buf.ReadUnsignedInt32(); });
}

}  // namespace ZKPSnet
