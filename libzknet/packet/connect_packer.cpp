/*
 * Writes and reads CONNECT. The constructor fixes the message type and copies the framing version
 * into protocol_version. Packing takes the remaining length from length() and writes the fields in
 * table order, and Unpack reads them back in that same order.
 */
#include "connect_packer.h"

namespace ZKPSnet {

ConnectPacker::ConnectPacker(uint8_t version) : FixedPacker(version)
{
    header_.message_type = kConnect;
    data_.protocol_version = version;
}

int ConnectPacker::length() const
{
    // Each string costs its two-byte length prefix plus its bytes. With name "zknet" and the three
    // ids empty: 2+5, +1, +2+2+2, +2, +2, +2 gives 20.
    return 2 + static_cast<int>(data_.protocol_name.size()) + 1 + 2 + 2 + 2 + 2 +
           static_cast<int>(data_.phase_space_id.size()) + 2 + static_cast<int>(data_.identifier_id.size()) + 2 +
           static_cast<int>(data_.behavior_type.size());
}

bool ConnectPacker::Packing(ByteBuf& buf)
{
    set_remaining_length(length());
    FixedPacker::Packing(buf);
    EncodeString(buf, data_.protocol_name);
    buf.WriteByte(data_.protocol_version);
    buf.WriteShort(data_.send_socketbuffer_size);
    buf.WriteShort(data_.recv_socketbuffer_size);
    buf.WriteShort(data_.keepalive_time);
    EncodeString(buf, data_.phase_space_id);
    buf.WriteByte(data_.phase_space_type);
    EncodeString(buf, data_.identifier_id);
    EncodeString(buf, data_.behavior_type);
    return true;
}

bool ConnectPacker::Unpack(ByteBuf& buf)
{
    // Any exception from a short or malformed buffer becomes false, so a truncated CONNECT fails
    // without propagating.
    try {
        if (!FixedPacker::Unpack(buf))
            return false;
        DecodeString(buf, data_.protocol_name);
        data_.protocol_version = buf.ReadUnsignedByte();
        data_.send_socketbuffer_size = buf.ReadUnsignedShort();
        data_.recv_socketbuffer_size = buf.ReadUnsignedShort();
        data_.keepalive_time = buf.ReadUnsignedShort();
        DecodeString(buf, data_.phase_space_id);
        data_.phase_space_type = buf.ReadUnsignedByte();
        DecodeString(buf, data_.identifier_id);
        DecodeString(buf, data_.behavior_type);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ZKPSnet
