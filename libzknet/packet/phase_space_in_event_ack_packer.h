// PhaseSpaceInEventAckPacker: phase-space event kPhaseSpaceInEventAck, a member's acknowledgement of an In event; the body is the event code alone.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

class PhaseSpaceInEventAckPacker : public EventOnlyPacker<kPhaseSpaceInEventAck> {
public:
    using EventOnlyPacker::EventOnlyPacker;
};

}  // namespace ZKPSnet
