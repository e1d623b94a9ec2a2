// PhaseSpaceRxtxEventPacker: phase-space event 15 (never sent by the client).
// Body: u8 event (15), u32 and u8, neither interpreted. Version 2 and later only.
#pragma once

#include "phase_space_event.h"

namespace ZKPSnet {

struct _phaseSpaceRxTxData {
    uint8_t event = kPhaseSpaceRxtxEvent;
    uint32_t value = 0;
    uint8_t flag = 0;
};

class PhaseSpaceRxtxEventPacker : public FixedPacker {
public:
    explicit PhaseSpaceRxtxEventPacker(uint8_t version) : FixedPacker(version)
    {
        header_.message_type = kPhaseSpaceEvent;
    }

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    int length() const { return 6; }
    void CheckData() const {}

    uint32_t value() const { return data_.value; }
    void set_value(uint32_t value) { data_.value = value; }
    uint8_t flag() const { return data_.flag; }
    void set_flag(uint8_t flag) { data_.flag = flag; }

private:
    _phaseSpaceRxTxData data_;
};

}  // namespace ZKPSnet
