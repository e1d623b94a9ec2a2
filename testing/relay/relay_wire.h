// The relay double's own codec of the session wire format (written from the
// format, independent of the client library's packet classes).
//
// Frame: byte 0 type << 4 | version; u32 LE tag; u8 fragment type; remaining
// length in 1-4 bytes of 7 bits (low group first, 0x80 = more); body.
// CONNECT's remaining length counts one byte less than its body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace curalis::testing::relay {

enum Type : uint8_t {
    kConnect = 1,
    kConnAck = 2,
    kPingReq = 3,
    kPingResp = 4,
    kDisconnect = 5,
    kAudio = 8,
    kVideo = 9,
    kText = 10,
    kBinary = 11,
    kEvent = 12,
};

enum Event : uint8_t {
    kIn = 1,
    kInAck = 2,
    kOut = 3,
    kOutAck = 4,
    kSyncReq = 5,
    kSyncResp = 6,
    kDestory = 7,
    kDestoryAck = 8,
    kQos = 9,
    kQosAck = 10,
    kRxtx = 15,
};

struct Frame {
    uint8_t type = 0;
    uint8_t version = 0;
    uint32_t tag = 0;
    uint8_t fragment = 0;
    std::string body;
    // The whole frame as it came over the wire (header included).
    std::string raw;

    // The event code of an event frame (0 when none).
    uint8_t event() const { return type == kEvent && !body.empty() ? static_cast<uint8_t>(body[0]) : 0; }
};

// Splits the next frame off the front of in. Nothing when it is not all
// there yet; throws std::runtime_error for a length of five bytes.
std::optional<Frame> TakeFrame(std::string& in);

std::string EncodeFrame(uint8_t type, uint8_t version, uint32_t tag, uint8_t fragment, const std::string& body);

// Body field writers and a bounds-checked reader.
void PutU8(std::string& out, uint8_t v);
void PutU16(std::string& out, uint16_t v);
void PutU32(std::string& out, uint32_t v);
void PutString(std::string& out, const std::string& s);

class Reader {
public:
    explicit Reader(const std::string& data, size_t pos = 0) : data_(data), pos_(pos) {}
    // Each throws std::runtime_error when the bytes are not there.
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    std::string String();
    size_t position() const { return pos_; }

private:
    void Need(size_t n) const;
    const std::string& data_;
    size_t pos_;
};

struct ConnectBody {
    std::string protocol_name;
    uint8_t protocol_version = 0;
    uint16_t send_buffer = 0;
    uint16_t recv_buffer = 0;
    uint16_t keepalive = 0;
    std::string phase_space_id;
    uint8_t phase_space_type = 0;
    std::string identifier_id;
    std::string behavior_type;
};
ConnectBody ParseConnect(const std::string& body);

// The data header of a data message: node number and member list, and where
// the type's own fields start.
struct DataHeader {
    uint8_t node = 0;
    std::string member_list;
    size_t fields_at = 0;
};
DataHeader ParseDataHeader(const std::string& body);

}  // namespace curalis::testing::relay
