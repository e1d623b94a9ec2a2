/*
 * Builds one sample per packet class for the round-trip and mutation tests: a name, a factory
 * taking a protocol version and whether to set fields, the payload byte count a data class carries
 * after its fields, and whether the class needs version 2. The Plain, FillData and Media helpers
 * hold setup shared by several entries; video stacks its timestamp on top of Media. The table is a
 * function-local static, so it is built once on the first call and every later call returns the
 * same vector by reference. Tests call make(version, true) to pack a message and make(version,
 * false) to get an empty reader for it.
 */
#include "PacketSamples.h"

#include "audio_packer.h"
#include "binary_packer.h"
#include "conn_ack_packer.h"
#include "connect_packer.h"
#include "disconnect_packer.h"
#include "phase_space_destory_ack_packer.h"
#include "phase_space_destory_packer.h"
#include "phase_space_in_event_ack_packer.h"
#include "phase_space_in_event_packer.h"
#include "phase_space_out_event_ack_packer.h"
#include "phase_space_out_event_packer.h"
#include "phase_space_qos_ack_packer.h"
#include "phase_space_qos_event_packer.h"
#include "phase_space_rxtx_event_packer.h"
#include "phase_space_sync_req_packer.h"
#include "phase_space_sync_resp_packer.h"
#include "ping_request_packer.h"
#include "ping_response_packer.h"
#include "text_packer.h"
#include "video_packer.h"

using namespace ZKPSnet;

namespace {

// Only the tag number from the fixed header is set; its four distinct bytes make any swapped or
// shifted byte visible when the round trip compares the packed bytes.
template <typename P> std::unique_ptr<FixedPacker> Plain(uint8_t version, bool filled)
{
    auto p = std::make_unique<P>(version);
    if (filled)
        p->set_tag_number(0x01020304);
    return p;
}

// add_remaining_length(payload) counts the body bytes appended after packing into the header's
// length, so the value passed here must equal the sample's payload field: binary passes 5 with
// payload 5, text passes 0 with payload 0.
template <typename P> void FillData(P& p, int payload)
{
    p.set_tag_number(77);
    p.set_fragment_type(kFragmentFirst);
    p.set_node_number(9);
    p.set_member_list("[\n\t{\n\t\t\"instant_tag\": 5\n\t}\n]\n");
    p.set_data_size(100000);
    p.add_remaining_length(payload);
}

// Used directly for audio and wrapped by video; both entries declare payload 5 to match the
// FillData call below.
template <typename P> std::unique_ptr<FixedPacker> Media(uint8_t version, bool filled)
{
    auto p = std::make_unique<P>(version);
    if (filled) {
        FillData(*p, 5);
        p->set_qos_level(3);
        p->set_dropable(true);
        p->set_use_record(true);
    }
    return p;
}

}  // namespace

// Entries are indexed by position, so the parameterised mutation suite's Range over size() gives
// one test per entry.
const std::vector<PacketSample>& AllPacketSamples()
{
    static const std::vector<PacketSample> samples = {
        {"connect",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<ConnectPacker>(v);
             if (filled) {
                 p->set_protocol_name(PROTOCOL_NAME);
                 p->set_send_socketbuffer_size(1000);
                 p->set_recv_socketbuffer_size(4464);
                 p->set_keepalive_time(30);
                 p->set_phase_space_id("room-1");
                 p->set_phase_space_type(3);
                 p->set_identifier_id("alice");
                 p->set_behavior_type("viewer");
             }
             return p;
         }},
        {"connack",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<ConnAckPacker>(v);
             if (filled) {
                 p->set_tag_number(42);
                 p->set_login_result(1);
             }
             return p;
         }},
        {"pingreq", Plain<PingRequestPacker>},
        {"pingresp", Plain<PingResponsePacker>},
        {"disconnect", Plain<DisconnectPacker>},
        {"audio", Media<AudioPacker>, 5},
        {"video",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             // The static_cast is sound because Media<VideoPacker> created a VideoPacker behind
             // the base-class pointer.
             auto p = Media<VideoPacker>(v, filled);
             if (filled)
                 static_cast<VideoPacker&>(*p).set_timestamp(123456);
             return p;
         },
         5},
        {"text",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<TextPacker>(v);
             if (filled) {
                 // The text travels as a field, so there are no trailing payload bytes and the
                 // payload stays 0.
                 FillData(*p, 0);
                 p->set_text_message("hello there");
             }
             return p;
         }},
        {"binary",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<BinaryPacker>(v);
             if (filled)
                 FillData(*p, 5);
             return p;
         },
         5},
        {"in event",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<PhaseSpaceInEventPacker>(v);
             if (filled) {
                 p->set_protocol_version(1);
                 p->set_identifier_id("bob");
                 p->set_tag_number(17);
                 p->set_behavior_type("host");
             }
             return p;
         }},
        {"in event ack", Plain<PhaseSpaceInEventAckPacker>},
        {"out event",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<PhaseSpaceOutEventPacker>(v);
             if (filled) {
                 p->set_identifier_id("bob");
                 p->set_tag_number(17);
                 p->set_disconnect_type(4);
             }
             return p;
         }},
        {"out event ack", Plain<PhaseSpaceOutEventAckPacker>},
        {"sync req", Plain<PhaseSpaceSyncReqPacker>},
        {"sync resp",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<PhaseSpaceSyncRespPacker>(v);
             if (filled)
                 p->set_member_list("[{\"instant_tag\":1}]");
             return p;
         }},
        {"destory", Plain<PhaseSpaceDestoryPacker>},
        {"destory ack", Plain<PhaseSpaceDestoryAckPacker>},
        {"qos event",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             // Entries ending in 0, true are version2_only with no payload: the round-trip test
             // expects their version-1 packer to refuse to pack, and the mutation test then seeds
             // only from version 2.
             auto p = std::make_unique<PhaseSpaceQosEventPacker>(v);
             if (filled) {
                 p->SetInstantTag(99);
                 p->SetQosLevel(5);
             }
             return p;
         },
         0, true},
        {"qos ack", Plain<PhaseSpaceQosAckPacker>, 0, true},
        {"rxtx event",
         [](uint8_t v, bool filled) -> std::unique_ptr<FixedPacker> {
             auto p = std::make_unique<PhaseSpaceRxtxEventPacker>(v);
             if (filled) {
                 p->set_value(0xA1B2C3D4);
                 p->set_flag(7);
             }
             return p;
         },
         0, true},
    };
    return samples;
}
