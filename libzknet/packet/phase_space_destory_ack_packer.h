// PhaseSpaceDestoryAckPacker: phase-space event kPhaseSpaceDestoryAck, acknowledgement of a Destory, never sent by the client; the body is the event code alone.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

class PhaseSpaceDestoryAckPacker : public EventOnlyPacker<kPhaseSpaceDestoryAck> {
public:
    using EventOnlyPacker::EventOnlyPacker;
};

}  // namespace ZKPSnet
