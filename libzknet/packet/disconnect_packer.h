// DisconnectPacker: message type 5, a member leaving; the fixed header alone.
#pragma once

#include "fixed_packer.h"

namespace ZKPSnet {

class DisconnectPacker : public HeaderOnlyPacker<kDisconnect> {
public:
    using HeaderOnlyPacker::HeaderOnlyPacker;
};

}  // namespace ZKPSnet
