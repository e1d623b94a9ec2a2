// EventMessageHandler: one path's handler of the connect acknowledgement and
// the phase-space events. It keeps the path's member table, leaves the
// acknowledgement the server expects in the read buffer (the read thread
// sends whatever a successful handler leaves unread) and calls the
// membership callbacks.
#pragma once

#include <cstdint>
#include <functional>

#include "byte_buf.h"
#include "fixed_packer.h"

class EventHandler;
class PhaseSpaceManager;

class EventMessageHandler {
public:
    EventMessageHandler(PhaseSpaceManager& members, EventHandler& events, unsigned long id)
        : members_(members), events_(events), id_(id)
    {
    }

    // The whole message lies in buf from index 0: 0, 20, 100, 110, 120, 130
    // on success (the path keeps reading), any other value ends the path.
    int Handler(FixedPacker& header, ByteBuf& buf);
    void SetProtocolVersion(uint8_t version) { protocol_version_ = version; }
    void Reset() {}
    // Told the tag of every member that left, once the table has dropped it
    // or found it was not held (the path frees what it kept for that tag).
    void SetMemberLeft(std::function<void(uint32_t)> left) { member_left_ = std::move(left); }

private:
    int ConnAckHandler(ByteBuf& buf);
    int PingRequestHandler() { return 0; }
    int PingRespHandler() { return 0; }
    int ZKNetCmdHandler(FixedPacker& header, ByteBuf& buf);
    int ZKNetCmdHandler(int event, ByteBuf& buf);
    int PhaseSpaceInEventHandler(ByteBuf& buf);
    int PhaseSpaceOutEventHandler(ByteBuf& buf);
    int PhaseSpaceSyncRespHandler(ByteBuf& buf);
    int PhaseSpaceDestoryHandler(ByteBuf& buf);
    int PhaseSpaceQosEventHandler(ByteBuf& buf);

    PhaseSpaceManager& members_;
    EventHandler& events_;
    std::function<void(uint32_t)> member_left_;
    uint64_t unknown_outs_ = 0;  // Out events of members the table did not hold
    uint8_t protocol_version_ = 2;
    unsigned long id_;
};
