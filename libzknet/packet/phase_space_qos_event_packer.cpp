/*
 * Packs and unpacks the QoS event body, a u32 instant tag then a u8 level, after the shared header
 * and event code.
 */
#include "phase_space_qos_event_packer.h"

namespace ZKPSnet {

bool PhaseSpaceQosEventPacker::Packing(ByteBuf& buf)
{
    if (header_.version < 2)
        return false;
    // length() is fixed at 6: event code 1, tag 4, level 1.
    phase_space_event::PackBody(*this, buf, length(), data_.event);
    buf.WriteInt32(static_cast<int32_t>(data_.instant_tag));
    buf.WriteByte(data_.qos_level);
    return true;
}

bool PhaseSpaceQosEventPacker::Unpack(ByteBuf& buf)
{
    if (header_.version < 2)
        return false;
    return phase_space_event::UnpackBody(*this, buf, data_.event, [&] {
        data_.instant_tag = buf.ReadUnsignedInt32();
        data_.qos_level = buf.ReadUnsignedByte();
    });
}

}  // namespace ZKPSnet
