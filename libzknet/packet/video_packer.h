// VideoPacker: message type 9; the sender stamps each frame.
#pragma once

#include "media_packer.h"

namespace ZKPSnet {

class VideoPacker : public MediaPacker<kVideo> {
public:
    using MediaPacker::MediaPacker;
    void set_timestamp(uint32_t timestamp) { fields_.timestamp = timestamp; }
};

}  // namespace ZKPSnet
