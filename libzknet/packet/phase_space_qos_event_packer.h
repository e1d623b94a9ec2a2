// PhaseSpaceQosEventPacker: phase-space event 9, a quality level for a member
// (version 2 and later; with an older version Packing and Unpack return false
// and touch nothing).
//
//   Order  Width  Field
//   1      u8     event (9)
//   2      u32    instant tag of the member meant
//   3      u8     qos level (1 best to 6)
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

struct _phaseSpaceQosData {
    uint8_t event = kPhaseSpaceQosEvent;
    uint32_t instant_tag = 0;
    uint8_t qos_level = 0;
};

class PhaseSpaceQosEventPacker : public FixedPacker {
public:
    explicit PhaseSpaceQosEventPacker(uint8_t version) : FixedPacker(version)
    {
        header_.message_type = kPhaseSpaceEvent;
    }

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    int length() const { return 6; }
    void CheckData() const {}

    uint32_t GetInstantTag() const { return data_.instant_tag; }
    void SetInstantTag(uint32_t tag) { data_.instant_tag = tag; }
    uint8_t GetQosLevel() const { return data_.qos_level; }
    void SetQosLevel(uint8_t level) { data_.qos_level = level; }

private:
    _phaseSpaceQosData data_;
};

}  // namespace ZKPSnet
