// BinaryPacker: message type 11. Data header, u32 data_size (the whole
// message's payload size, the same in every fragment), then the payload piece.
// A payload starting with "p2pinfo" carries the direct-path candidates.
#pragma once

#include "data_header_packer.h"

namespace ZKPSnet {

class BinaryPacker : public DataHeaderPacker {
public:
    explicit BinaryPacker(uint8_t version);

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    uint32_t data_size() const override { return data_size_; }
    void set_data_size(uint32_t size) override { data_size_ = size; }
    int length() const override { return DataHeaderPacker::length() + 4; }

private:
    uint32_t data_size_ = 0;
};

}  // namespace ZKPSnet
