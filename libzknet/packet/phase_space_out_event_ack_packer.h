// PhaseSpaceOutEventAckPacker: phase-space event kPhaseSpaceOutEventAck, a member's acknowledgement of an Out event; the body is the event code alone.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

class PhaseSpaceOutEventAckPacker : public EventOnlyPacker<kPhaseSpaceOutEventAck> {
public:
    using EventOnlyPacker::EventOnlyPacker;
};

}  // namespace ZKPSnet
