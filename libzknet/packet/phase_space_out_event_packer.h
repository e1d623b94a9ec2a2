// PhaseSpaceOutEventPacker: phase-space event 3, a member left.
//
//   Order  Width   Field
//   1      u8      event (3)
//   2      u8      not interpreted
//   3      u32     not interpreted
//   4      string  identifier_id
//   5      u32     tag_number, the member's instant tag
//   6      u8      disconnect_type (version 2 and later only)
#pragma once

#include <string>

#include "phase_space_event.h"

namespace ZKPSnet {

struct _phaseSpaceOutEventData {
    uint8_t event = kPhaseSpaceOutEvent;
    uint8_t reserved_byte = 1;
    uint32_t reserved = 0;
    std::string identifier_id;
    uint32_t tag_number = 0;
    uint8_t disconnect_type = 0;
};

class PhaseSpaceOutEventPacker : public FixedPacker {
public:
    explicit PhaseSpaceOutEventPacker(uint8_t version) : FixedPacker(version)
    {
        header_.message_type = kPhaseSpaceEvent;
    }

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    int length() const { return 12 + static_cast<int>(data_.identifier_id.size()) + (header_.version >= 2 ? 1 : 0); }
    void CheckData() const {}

    // The leaving member's tag in the body, not the header's.
    uint32_t tag_number() const override { return data_.tag_number; }
    void set_tag_number(unsigned int tag) override { data_.tag_number = tag; }
    const std::string& identifier_id() const { return data_.identifier_id; }
    void set_identifier_id(const std::string& id) { data_.identifier_id = id; }
    uint8_t disconnect_type() const { return data_.disconnect_type; }
    void set_disconnect_type(uint8_t type) { data_.disconnect_type = type; }

private:
    _phaseSpaceOutEventData data_;
};

}  // namespace ZKPSnet
