/*
 * Writes and reads the data header that follows the fixed header, packs the audio and video field
 * block, and maps a received data type to a new packer of its class. PackHeaders must run first in
 * a subclass's Packing, since it sets the remaining length that FixedPacker::Packing writes.
 */
#include "data_header_packer.h"

#include "audio_packer.h"
#include "binary_packer.h"
#include "text_packer.h"
#include "video_packer.h"

namespace ZKPSnet {

void DataHeaderPacker::PackHeaders(ByteBuf& buf, int payload)
{
    // With an empty member_list a binary message with a 100-byte payload gets 3 + 4 + 100 = 107.
    set_remaining_length(length() + payload);
    FixedPacker::Packing(buf);
    buf.WriteByte(data_header_.node_number);
    EncodeString(buf, data_header_.member_list);
}

bool DataHeaderPacker::UnpackHeaders(ByteBuf& buf)
{
    if (!FixedPacker::Unpack(buf))
        return false;
    data_header_.node_number = buf.ReadUnsignedByte();
    DecodeString(buf, data_header_.member_list);
    return true;
}

void _MediaFields::Pack(ByteBuf& buf, uint8_t version) const
{
    // Version 1 carries neither timestamp nor qos byte, as _MediaFields::Length counts.
    if (version >= 2) {
        buf.WriteInt32(static_cast<int32_t>(timestamp));
        // Only qos_level's low four bits fit: qos 2 with dropable set gives 0x21.
        buf.WriteByte((qos_level << 4) | (dropable ? 1 : 0));
    }
    buf.WriteInt32(static_cast<int32_t>(data_size));
    buf.WriteBool(use_record);
}

void _MediaFields::Unpack(ByteBuf& buf, uint8_t version)
{
    if (version >= 2) {
        timestamp = buf.ReadUnsignedInt32();
        qos_level = Packer::ReadQosLevel(buf);
        dropable = Packer::ReadDropable(buf);
    }
    data_size = buf.ReadUnsignedInt32();
    use_record = buf.ReadBool();
}

DataHeaderPacker* CreateDataHeaderPackerFromType(uint8_t version, int type)
{
    switch (type) {
    case kAudio:
        return new AudioPacker(version);
    case kVideo:
        return new VideoPacker(version);
    case kText:
        return new TextPacker(version);
    case kBinary:
        return new BinaryPacker(version);
    default:
        return nullptr;
    }
}

void DestroyDataHeaderPacker(void* packer)
{
    // The destructor is virtual, so deleting through the base pointer runs the subclass's
    // destructor.
    delete static_cast<DataHeaderPacker*>(packer);
}

}  // namespace ZKPSnet
