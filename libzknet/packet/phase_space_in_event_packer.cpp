/*
 * Encodes and decodes the In event body in the order of the header's field table. The shared
 * phase-space helpers write and parse the fixed header and the event code around it.
 */
#include "phase_space_in_event_packer.h"

namespace ZKPSnet {

PhaseSpaceInEventPacker::PhaseSpaceInEventPacker(uint8_t version) : FixedPacker(version)
{
    header_.message_type = kPhaseSpaceEvent;
    // The body's protocol_version starts out as the packer's own header version until a caller or
    // Unpack sets it.
    data_.protocol_version = version;
}

bool PhaseSpaceInEventPacker::Packing(ByteBuf& buf)
{
    phase_space_event::PackBody(*this, buf, length(), data_.event);
    buf.WriteByte(data_.protocol_version);
    buf.WriteInt32(static_cast<int32_t>(data_.reserved));
    EncodeString(buf, data_.identifier_id);
    buf.WriteInt32(static_cast<int32_t>(data_.tag_number));
    EncodeString(buf, data_.behavior_type);
    return true;
}

bool PhaseSpaceInEventPacker::Unpack(ByteBuf& buf)
{
    return phase_space_event::UnpackBody(*this, buf, data_.event, [&] {
        data_.protocol_version = buf.ReadUnsignedByte();
        data_.reserved = buf.ReadUnsignedInt32();
        DecodeString(buf, data_.identifier_id);
        data_.tag_number = buf.ReadUnsignedInt32();
        DecodeString(buf, data_.behavior_type);
    });
}

}  // namespace ZKPSnet
