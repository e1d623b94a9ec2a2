// PhaseSpaceDestoryPacker: phase-space event kPhaseSpaceDestory, the relay closing the phase space (echoed back unchanged); the body is the event code alone.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

class PhaseSpaceDestoryPacker : public EventOnlyPacker<kPhaseSpaceDestory> {
public:
    using EventOnlyPacker::EventOnlyPacker;
};

}  // namespace ZKPSnet
