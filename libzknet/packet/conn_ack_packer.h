// ConnAckPacker: message type 2, the relay's answer to CONNECT. Body: u8
// login_result (1 accepted). The header's tag is the tag assigned to the client.
#pragma once

#include "fixed_packer.h"

namespace ZKPSnet {

struct _tagConnAckData {
    uint8_t login_result = 0;
};

class ConnAckPacker : public FixedPacker {
public:
    explicit ConnAckPacker(uint8_t version) : FixedPacker(version) { header_.message_type = kConnAck; }

    // A CONNACK without its result byte throws the buffer's Error.
    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    int length() const { return 1; }
    void CheckData() const {}

    uint8_t login_result() const { return data_.login_result; }
    void set_login_result(uint8_t result) { data_.login_result = result; }

private:
    _tagConnAckData data_;
};

}  // namespace ZKPSnet
