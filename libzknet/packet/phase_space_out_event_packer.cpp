/*
 * Writes and reads the Out event body after the shared header and event code. The trailing
 * disconnect_type byte is present only when the header version is 2 or more, which matches the
 * extra byte in length().
 */
#include "phase_space_out_event_packer.h"

namespace ZKPSnet {

bool PhaseSpaceOutEventPacker::Packing(ByteBuf& buf)
{
    phase_space_event::PackBody(*this, buf, length(), data_.event);
    // Written as stored, 1 by default; Unpack keeps whatever value arrives.
    buf.WriteByte(data_.reserved_byte);
    buf.WriteInt32(static_cast<int32_t>(data_.reserved));
    EncodeString(buf, data_.identifier_id);
    buf.WriteInt32(static_cast<int32_t>(data_.tag_number));
    if (header_.version >= 2)
        buf.WriteByte(data_.disconnect_type);
    return true;
}

bool PhaseSpaceOutEventPacker::Unpack(ByteBuf& buf)
{
    return phase_space_event::UnpackBody(*this, buf, data_.event, [&] {
        data_.reserved_byte = buf.ReadUnsignedByte();
        data_.reserved = buf.ReadUnsignedInt32();
        DecodeString(buf, data_.identifier_id);
        data_.tag_number = buf.ReadUnsignedInt32();
        if (header_.version >= 2)
            data_.disconnect_type = buf.ReadUnsignedByte();
    });
}

}  // namespace ZKPSnet
