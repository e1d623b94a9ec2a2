#include "event_message_handler.h"

#include <cstring>
#include <exception>
#include <string>

#include "conn_ack_packer.h"
#include "event_handler.h"
#include "json_text.h"
#include "log.h"
#include "phase_space_in_event_ack_packer.h"
#include "phase_space_in_event_packer.h"
#include "phase_space_manager.h"
#include "phase_space_out_event_ack_packer.h"
#include "phase_space_out_event_packer.h"
#include "phase_space_qos_event_packer.h"
#include "phase_space_sync_resp_packer.h"

using namespace ZKPSnet;

int EventMessageHandler::Handler(FixedPacker& header, ByteBuf& buf)
{
    switch (header.message_type()) {
    case kConnAck:
        return ConnAckHandler(buf);
    case kPingReq:
        return PingRequestHandler();
    case kPingResp:
        return PingRespHandler();
    case kPhaseSpaceEvent:
        return ZKNetCmdHandler(header, buf);
    case kConnect:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: kConnect");
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    case kDisconnect:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: kDisconnect");
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    case kAudio:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: kAudio");
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    case kVideo:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: kVideo");
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    case kText:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: kText");
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    case kBinary:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: kBinary");
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    default:
        ZKLOG_E(id_, "[EventMessageHandler] Unknown msg type: %d", header.message_type());
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    }
}

int EventMessageHandler::ConnAckHandler(ByteBuf& buf)
{
    ConnAckPacker ack(protocol_version_);
    buf.ReaderIndex(0);
    try {
        ack.Unpack(buf);
    } catch (const std::exception& e) {
        ZKLOG_E(id_, "Connect-ack unpack failed: %s", e.what());
        return ZKNETCL_ERROR_JOIN_FAIL;
    }
    if (ack.login_result() != 1) {
        ZKLOG_E(id_, "Connect-ack result erorr: %d.", ack.login_result());
        return ZKNETCL_ERROR_JOIN_FAIL;
    }
    return ZKNETCL_SUCCESS_JOIN;
}

int EventMessageHandler::ZKNetCmdHandler(FixedPacker& header, ByteBuf& buf)
{
    if (header.fragment_type() != kFragmentNone && header.fragment_type() != kFragmentWhole)
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    if (!buf.IsReadable())
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    // The event code is the first body byte, right after the header.
    int event = buf.GetUnsignedByte(buf.ReaderIndex());
    buf.ReaderIndex(0);
    return ZKNetCmdHandler(event, buf);
}

int EventMessageHandler::ZKNetCmdHandler(int event, ByteBuf& buf)
{
    switch (event) {
    case kPhaseSpaceInEvent:
        return PhaseSpaceInEventHandler(buf);
    case kPhaseSpaceOutEvent:
        return PhaseSpaceOutEventHandler(buf);
    case kPhaseSpaceSyncResp:
        return PhaseSpaceSyncRespHandler(buf);
    case kPhaseSpaceDestory:
        return PhaseSpaceDestoryHandler(buf);
    case kPhaseSpaceQosEvent:
        return PhaseSpaceQosEventHandler(buf);
    case kPhaseSpaceInEventAck:
    case kPhaseSpaceOutEventAck:
    case kPhaseSpaceSyncReq:
    case kPhaseSpaceDestoryAck:
    case kPhaseSpaceQosAck:
    case kPhaseSpaceRxtxEvent:
        ZKLOG_E(id_, "Unknown cmd type: kPhaseSpaceInEventAck");
        return ZKNETCL_ERROR;
    default:
        ZKLOG_E(id_, "Unknown cmd type: %d", event);
        return ZKNETCL_ERROR;
    }
}

int EventMessageHandler::PhaseSpaceInEventHandler(ByteBuf& buf)
{
    PhaseSpaceInEventPacker in(protocol_version_);
    if (!in.Unpack(buf))
        return ZKNETCL_ERROR_PHASE_SPACE_IN_PACKET_WRONG;
    _PhaseSpaceMember member;
    member.protocol_version = in.protocol_version();
    member.phase_space_id = members_.PhaseSpaceId();
    member.identifier_id = in.identifier_id();
    member.instant_tag = in.tag_number();
    member.behavior_type = in.behavior_type();
    bool replaced = false;
    const bool added = members_.In(member, &replaced);

    // Acknowledged also when the table is full and the member refused: the
    // relay sent the event and the path goes on.
    buf.Clear();
    PhaseSpaceInEventAckPacker ack(protocol_version_);
    ack.Packing(buf);
    if (!added)
        return ZKNETCL_SUCCESS_PHASE_SPACE_IN;

    _Member record;
    std::memset(&record, 0, sizeof(record));
    members_.GetMember(member.instant_tag, record);
    // A member the table held already (a member list named it before its
    // In event came) is handed to the host anew, but the room did not grow.
    events_.CallbackPhaseSpaceIn(record, !replaced);
    return ZKNETCL_SUCCESS_PHASE_SPACE_IN;
}

int EventMessageHandler::PhaseSpaceOutEventHandler(ByteBuf& buf)
{
    PhaseSpaceOutEventPacker out(protocol_version_);
    if (!out.Unpack(buf))
        return ZKNETCL_ERROR_PHASE_SPACE_OUT_PACKET_WRONG;
    const bool held = members_.Out(out.tag_number());
    // What the path kept for the sender goes whether or not the table held
    // it (a member refused past the bound may have sent data too).
    if (member_left_)
        member_left_(out.tag_number());
    buf.Clear();
    PhaseSpaceOutEventAckPacker ack(protocol_version_);
    ack.Packing(buf);
    // A member the table does not hold (refused past its bound, or never
    // announced) was never given to the host: it does not leave the host's
    // room, nor lower the member count. The event is still acknowledged.
    if (!held) {
        const uint64_t n = ++unknown_outs_;
        if ((n & (n - 1)) == 0)
            ZKLOG_I(id_, "member %u left without being held: not called back (%llu so far)", out.tag_number(),
                    static_cast<unsigned long long>(n));
        return ZKNETCL_SUCCESS_PHASE_SPACE_OUT;
    }
    events_.CallbackPhaseSpaceOut(static_cast<int>(out.tag_number()), out.identifier_id().c_str(),
                                  static_cast<ZKNet::DISCONNECT::TYPE>(out.disconnect_type()));
    return ZKNETCL_SUCCESS_PHASE_SPACE_OUT;
}

int EventMessageHandler::PhaseSpaceSyncRespHandler(ByteBuf& buf)
{
    PhaseSpaceSyncRespPacker sync(protocol_version_);
    if (!sync.Unpack(buf))
        return ZKNETCL_ERROR_SYNC_RESP_PACKET_WRONG;
    if (sync.member_list().empty())
        return ZKNETCL_SUCCESS;
    auto list = zknet::json::Parse(sync.member_list());
    if (!list || !list->is_array()) {
        ZKLOG_E(id_, "Failed, parsing Member-list.");
        return ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG;
    }
    // Every element is checked before the table changes: a list with one
    // bad element is refused whole.
    std::vector<_PhaseSpaceMember> parsed;
    for (const auto& element : *list) {
        _PhaseSpaceMember m;
        uint32_t version = 0;
        if (!zknet::json::GetUInt32(element, "protocol_version", version) || version > 0xFF ||
            !zknet::json::GetString(element, "protocol_name", m.protocol_name) ||
            !zknet::json::GetString(element, "identifier_id", m.identifier_id) ||
            !zknet::json::GetUInt32(element, "instant_tag", m.instant_tag) ||
            !zknet::json::GetString(element, "phase_space_id", m.phase_space_id) ||
            !zknet::json::GetString(element, "behavior_type", m.behavior_type)) {
            ZKLOG_E(id_, "Failed, parsing Member-list.");
            return ZKNETCL_ERROR_SYNC_RESP_MEMBER_LIST_WRONG;
        }
        m.protocol_version = static_cast<uint8_t>(version);
        parsed.push_back(std::move(m));
    }
    // A new member past the table's bound is refused (the table says so);
    // the callback still gets the whole table, as it stands.
    for (const _PhaseSpaceMember& m : parsed)
        members_.In(m);
    int count = 0;
    const _Member* members = members_.GetMemberList(count);
    events_.CallbackPhaseSpaceSync(members, count);
    buf.Clear();
    return ZKNETCL_SUCCESS_PHASE_SPACE_SYNC;
}

int EventMessageHandler::PhaseSpaceDestoryHandler(ByteBuf& buf)
{
    // The packet stays unread: the read thread sends it back unchanged.
    buf.ReaderIndex(0);
    return ZKNETCL_SUCCESS;
}

int EventMessageHandler::PhaseSpaceQosEventHandler(ByteBuf& buf)
{
    PhaseSpaceQosEventPacker qos(protocol_version_);
    if (!qos.Unpack(buf))
        return -123;
    members_.SetMemberQos(qos.GetInstantTag(), static_cast<ZKNet::QOS::LEVEL>(qos.GetQosLevel()));
    events_.CallbackPhaseSpaceQos(static_cast<int>(qos.GetInstantTag()),
                                  static_cast<ZKNet::QOS::LEVEL>(qos.GetQosLevel()));
    return ZKNETCL_SUCCESS_PHASE_SPACE_QOS;
}
