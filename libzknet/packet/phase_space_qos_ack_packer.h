// PhaseSpaceQosAckPacker: acknowledgement of a QoS event, never sent by the client (version 2
// and later); the body is the event code alone.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

class PhaseSpaceQosAckPacker : public EventOnlyPacker<kPhaseSpaceQosAck, true> {
public:
    using EventOnlyPacker::EventOnlyPacker;
};

}  // namespace ZKPSnet
