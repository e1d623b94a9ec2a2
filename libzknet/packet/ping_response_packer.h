// PingResponsePacker: message type 4, the answer to a keep-alive request; the fixed header alone.
#pragma once

#include "fixed_packer.h"

namespace ZKPSnet {

class PingResponsePacker : public HeaderOnlyPacker<kPingResp> {
public:
    using HeaderOnlyPacker::HeaderOnlyPacker;
};

}  // namespace ZKPSnet
