// PingRequestPacker: message type 3, a keep-alive request; the fixed header alone.
#pragma once

#include "fixed_packer.h"

namespace ZKPSnet {

class PingRequestPacker : public HeaderOnlyPacker<kPingReq> {
public:
    using HeaderOnlyPacker::HeaderOnlyPacker;
};

}  // namespace ZKPSnet
