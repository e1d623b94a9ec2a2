// Shared body codec of the phase-space event classes (message type 12): the
// body starts with the u8 event code, then the event's own fields.
#pragma once

#include <exception>

#include "fixed_packer.h"

namespace ZKPSnet::phase_space_event {

// Remaining length := body length, the fixed header, then the event code.
inline void PackBody(FixedPacker& packer, ByteBuf& buf, int body_length, uint8_t code)
{
    packer.set_remaining_length(body_length);
    packer.FixedPacker::Packing(buf);
    buf.WriteByte(code);
}

// Parses the header (events are only handed over whole, so its result is not
// looked at), the event code, then read_fields(); false on any exception.
template <typename Fields>
bool UnpackBody(FixedPacker& packer, ByteBuf& buf, uint8_t& code, Fields&& read_fields)
{
    try {
        packer.FixedPacker::Unpack(buf);
        code = buf.ReadUnsignedByte();
        read_fields();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ZKPSnet::phase_space_event

namespace ZKPSnet {

// An event whose body is its code alone (acknowledgements, the sync request,
// Destory). Version2Only: the class exists from protocol version 2 on; with
// an older version Packing and Unpack return false and touch nothing.
template <uint8_t Code, bool Version2Only = false> class EventOnlyPacker : public FixedPacker {
public:
    explicit EventOnlyPacker(uint8_t version) : FixedPacker(version) { header_.message_type = kPhaseSpaceEvent; }

    bool Unpack(ByteBuf& buf) override
    {
        if (Version2Only && header_.version < 2)
            return false;
        return phase_space_event::UnpackBody(*this, buf, event_, [] {});
    }
    bool Packing(ByteBuf& buf) override
    {
        if (Version2Only && header_.version < 2)
            return false;
        phase_space_event::PackBody(*this, buf, length(), event_);
        return true;
    }
    int length() const { return 1; }
    void CheckData() const {}
    uint8_t event() const { return event_; }

private:
    uint8_t event_ = Code;
};

}  // namespace ZKPSnet
