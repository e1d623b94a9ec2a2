// PhaseSpaceSyncReqPacker: phase-space event kPhaseSpaceSyncReq, the request for the member list, sent once while joining; the body is the event code alone.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

class PhaseSpaceSyncReqPacker : public EventOnlyPacker<kPhaseSpaceSyncReq> {
public:
    using EventOnlyPacker::EventOnlyPacker;
};

}  // namespace ZKPSnet
