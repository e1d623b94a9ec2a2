// MediaPacker: what audio (type 8) and video (type 9) messages share after
// the data header:
//
//   version >= 2 only: u32 timestamp, u8 qos_level << 4 | dropable
//   always:            u32 data_size, u8 use_record
//
// then the payload piece to the end of the message.
#pragma once

#include "data_header_packer.h"

namespace ZKPSnet {

template <uint8_t Type> class MediaPacker : public DataHeaderPacker {
public:
    explicit MediaPacker(uint8_t version) : DataHeaderPacker(version) { header_.message_type = Type; }

    bool Unpack(ByteBuf& buf) override
    {
        return UnpackGuarded(buf, [&] { fields_.Unpack(buf, header_.version); });
    }
    bool Packing(ByteBuf& buf) override
    {
        PackHeaders(buf, payload_length_);
        fields_.Pack(buf, header_.version);
        return true;
    }
    uint32_t data_size() const override { return fields_.data_size; }
    void set_data_size(uint32_t size) override { fields_.data_size = size; }
    int length() const override { return DataHeaderPacker::length() + _MediaFields::Length(header_.version); }

    uint32_t timestamp() const { return fields_.timestamp; }
    uint8_t qos_level() const { return fields_.qos_level; }
    void set_qos_level(uint8_t level) { fields_.qos_level = level; }
    bool dropable() const { return fields_.dropable; }
    void set_dropable(bool dropable) { fields_.dropable = dropable; }
    bool use_record() const { return fields_.use_record; }
    void set_use_record(bool record) { fields_.use_record = record; }

protected:
    _MediaFields fields_;
};

}  // namespace ZKPSnet
