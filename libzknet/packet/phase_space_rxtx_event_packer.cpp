/*
 * Packs and unpacks event 15's body, a u32 value and a u8 flag after the shared header and event
 * code, for version 2 or later only.
 */
#include "phase_space_rxtx_event_packer.h"

namespace ZKPSnet {

bool PhaseSpaceRxtxEventPacker::Packing(ByteBuf& buf)
{
    if (header_.version < 2)
        return false;
    phase_space_event::PackBody(*this, buf, length(), data_.event);
    // Six body bytes in all, matching length().
    buf.WriteInt32(static_cast<int32_t>(data_.value));
    buf.WriteByte(data_.flag);
    return true;
}

bool PhaseSpaceRxtxEventPacker::Unpack(ByteBuf& buf)
{
    if (header_.version < 2)
        return false;
    return phase_space_event::UnpackBody(*this, buf, data_.event, [&] {
        data_.value = buf.ReadUnsignedInt32();
        data_.flag = buf.ReadUnsignedByte();
    });
}

}  // namespace ZKPSnet
