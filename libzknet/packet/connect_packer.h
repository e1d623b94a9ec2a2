// ConnectPacker: message type 1, the first message of a join.
//
//   Order  Field                   Width
//   1      protocol_name           string ("zknet")
//   2      protocol_version        u8
//   3      send_socketbuffer_size  u16
//   4      recv_socketbuffer_size  u16
//   5      keepalive_time          u16
//   6      phase_space_id          string
//   7      phase_space_type        u8
//   8      identifier_id           string
//   9      behavior_type           string
//
// The remaining length is one less than the body: length() counts no byte
// for phase_space_type. Relay servers read CONNECT framed this way, so the
// writer keeps it.
#pragma once

#include <string>

#include "fixed_packer.h"

namespace ZKPSnet {

struct _tagConnectData {
    std::string protocol_name;
    uint8_t protocol_version = 2;
    uint16_t send_socketbuffer_size = 0;
    uint16_t recv_socketbuffer_size = 0;
    uint16_t keepalive_time = 0;
    std::string phase_space_id;
    uint8_t phase_space_type = 0;
    std::string identifier_id;
    std::string behavior_type;
};

class ConnectPacker : public FixedPacker {
public:
    explicit ConnectPacker(uint8_t version);

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    int length() const;
    void CheckData() const {}

    void set_protocol_name(const std::string& name) { data_.protocol_name = name; }
    void set_protocol_version(uint8_t version) { data_.protocol_version = version; }
    void set_send_socketbuffer_size(uint16_t size) { data_.send_socketbuffer_size = size; }
    void set_recv_socketbuffer_size(uint16_t size) { data_.recv_socketbuffer_size = size; }
    void set_keepalive_time(uint16_t time) { data_.keepalive_time = time; }
    void set_phase_space_id(const std::string& id) { data_.phase_space_id = id; }
    void set_phase_space_type(char type) { data_.phase_space_type = static_cast<uint8_t>(type); }
    void set_identifier_id(const std::string& id) { data_.identifier_id = id; }
    void set_behavior_type(const std::string& type) { data_.behavior_type = type; }
    const _tagConnectData& data() const { return data_; }

private:
    _tagConnectData data_;
};

}  // namespace ZKPSnet
