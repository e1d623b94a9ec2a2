// AudioPacker: message type 8. The client always sends timestamp 0, so there
// is no setter for it. With the voice codec on, the payload is a block of
// coded frames.
#pragma once

#include "media_packer.h"

namespace ZKPSnet {

class AudioPacker : public MediaPacker<kAudio> {
public:
    using MediaPacker::MediaPacker;
};

}  // namespace ZKPSnet
