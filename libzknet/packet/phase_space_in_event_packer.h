// PhaseSpaceInEventPacker: phase-space event 1, a member joined.
//
//   Order  Width   Field
//   1      u8      event (1)
//   2      u8      protocol_version of the joining member
//   3      u32     not interpreted
//   4      string  identifier_id
//   5      u32     tag_number, the member's instant tag
//   6      string  behavior_type
#pragma once

#include <string>

#include "phase_space_event.h"

namespace ZKPSnet {

struct _phaseSpaceInEventData {
    uint8_t event = kPhaseSpaceInEvent;
    uint8_t protocol_version = 2;
    uint32_t reserved = 0;
    std::string identifier_id;
    uint32_t tag_number = 0;
    std::string behavior_type;
};

class PhaseSpaceInEventPacker : public FixedPacker {
public:
    explicit PhaseSpaceInEventPacker(uint8_t version);

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    int length() const
    {
        return 14 + static_cast<int>(data_.identifier_id.size() + data_.behavior_type.size());
    }
    void CheckData() const {}

    // The joining member's tag in the body, not the header's.
    uint32_t tag_number() const override { return data_.tag_number; }
    void set_tag_number(unsigned int tag) override { data_.tag_number = tag; }
    uint8_t protocol_version() const { return data_.protocol_version; }
    void set_protocol_version(uint8_t version) { data_.protocol_version = version; }
    const std::string& identifier_id() const { return data_.identifier_id; }
    void set_identifier_id(const std::string& id) { data_.identifier_id = id; }
    const std::string& behavior_type() const { return data_.behavior_type; }
    void set_behavior_type(const std::string& type) { data_.behavior_type = type; }

private:
    _phaseSpaceInEventData data_;
};

}  // namespace ZKPSnet
