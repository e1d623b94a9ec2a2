// The base of every packet class and the field codecs they share: the
// type/version byte, the variable-length remaining length and counted strings.
//
// Fixed header of every message (7 to 10 bytes, integers little-endian):
//
//   Index  Description       Content
//   0      type and version  message type << 4 | protocol version & 0x0F
//   1..4   tag_number        u32, the sender's instant tag (CONNACK: the tag assigned)
//   5      fragment_type     u8, data: 1 whole, 2 first, 3 middle, 4 last; else 0
//   6..    remaining_length  1 to 4 bytes, 7 bits each, low group first, 0x80 = more
//
// String field: u16 byte count, then the bytes, no terminator.
#pragma once

#include <cstdint>
#include <string>

#include "byte_buf.h"

// The protocol name sent in CONNECT.
extern const char* const PROTOCOL_NAME;

enum MessageType : uint8_t {
    kConnect = 1,
    kConnAck = 2,
    kPingReq = 3,
    kPingResp = 4,
    kDisconnect = 5,
    kAudio = 8,
    kVideo = 9,
    kText = 10,
    kBinary = 11,
    kPhaseSpaceEvent = 12,
};

enum PhaseSpaceEventCode : uint8_t {
    kPhaseSpaceInEvent = 1,
    kPhaseSpaceInEventAck = 2,
    kPhaseSpaceOutEvent = 3,
    kPhaseSpaceOutEventAck = 4,
    kPhaseSpaceSyncReq = 5,
    kPhaseSpaceSyncResp = 6,
    kPhaseSpaceDestory = 7,
    kPhaseSpaceDestoryAck = 8,
    kPhaseSpaceQosEvent = 9,
    kPhaseSpaceQosAck = 10,
    kPhaseSpaceRxtxEvent = 15,
};

enum FragmentType : uint8_t {
    kFragmentNone = 0,
    kFragmentWhole = 1,
    kFragmentFirst = 2,
    kFragmentMiddle = 3,
    kFragmentLast = 4,
};

class Packer {
public:
    static constexpr int kMaxRemainingLength = 268435455;  // 2^28 - 1, four length bytes
    static constexpr int kMaxStringLength = 65535;

    virtual ~Packer() = default;
    virtual bool Unpack(ByteBuf& buf) = 0;
    virtual bool Packing(ByteBuf& buf) = 0;

    // Each reads at the buffer's reader index.
    static uint8_t ReadLeftFourBit(ByteBuf& buf);
    // Steps back one byte and reads its low four bits.
    static uint8_t ReadRightFourBit(ByteBuf& buf);
    static uint8_t ReadMessageType(ByteBuf& buf) { return ReadLeftFourBit(buf); }
    static uint8_t ReadVersion(ByteBuf& buf) { return ReadRightFourBit(buf); }
    static uint8_t ReadQosLevel(ByteBuf& buf) { return ReadLeftFourBit(buf); }
    static bool ReadDropable(ByteBuf& buf) { return ReadRightFourBit(buf) != 0; }
    static uint8_t ReadFragmentType(ByteBuf& buf);

    // The remaining length at the reader index; -1 when its bytes are not all
    // there yet. Throws Error("Invalid remaining_length") on a fifth byte.
    static int UnpackRemainingLength(ByteBuf& buf);
    // Throws Error when the value needs more than four bytes.
    static void PackingRemainingLength(ByteBuf& buf, unsigned int value);
    // Bytes the encoding of value takes (1 to 4).
    static int RemainingLengthSize(unsigned int value);

    // A counted string at the reader index, kept up to its first zero byte.
    // Null when fewer than 2 bytes are readable (nothing consumed) or when the
    // count exceeds the readable bytes (the count is consumed, the field
    // left unchanged).
    static const char* DecodeString(ByteBuf& buf, std::string& out);
    // The same as a new zero-terminated copy (free with delete[]), or null.
    static char* DecodeString(ByteBuf& buf);
    // Writes the u16 count and the bytes. A text longer than 65535 bytes
    // cannot be counted and throws Error instead of writing a wrong count.
    static void EncodeString(ByteBuf& buf, const std::string& text);
    static void EncodeString(ByteBuf& buf, const char* text);
};
