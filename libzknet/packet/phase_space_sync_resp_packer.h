// PhaseSpaceSyncRespPacker: phase-space event 6, the member list that answers
// a sync request. Body: u8 event (6), string member_list (a JSON array of the
// other members, one object each with protocol_version, protocol_name,
// identifier_id, instant_tag, phase_space_id and behavior_type).
#pragma once

#include <string>

#include "phase_space_event.h"

namespace ZKPSnet {

struct _phaseSpaceSyncRespData {
    uint8_t event = kPhaseSpaceSyncResp;
    std::string member_list;
};

class PhaseSpaceSyncRespPacker : public FixedPacker {
public:
    explicit PhaseSpaceSyncRespPacker(uint8_t version) : FixedPacker(version)
    {
        header_.message_type = kPhaseSpaceEvent;
    }

    bool Unpack(ByteBuf& buf) override
    {
        return phase_space_event::UnpackBody(*this, buf, data_.event,
                                             [&] { DecodeString(buf, data_.member_list); });
    }
    bool Packing(ByteBuf& buf) override
    {
        phase_space_event::PackBody(*this, buf, length(), data_.event);
        EncodeString(buf, data_.member_list);
        return true;
    }
    int length() const { return 3 + static_cast<int>(data_.member_list.size()); }
    void CheckData() const {}

    const std::string& member_list() const { return data_.member_list; }
    void set_member_list(const std::string& list) { data_.member_list = list; }

private:
    _phaseSpaceSyncRespData data_;
};

}  // namespace ZKPSnet
