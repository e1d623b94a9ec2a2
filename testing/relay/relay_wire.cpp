/*
 * Reads and writes the relay wire format. A frame starts with a byte holding the type (high four
 * bits) and version (low four bits), then a four-byte little-endian tag, a fragment byte, and a
 * length of one to four bytes with seven bits each, lowest group first. TakeFrame cuts whole
 * frames off the front of a buffer that grows as bytes arrive, and EncodeFrame builds them. The
 * Put helpers write little-endian integers and strings prefixed by a 16-bit count, and Reader
 * reads them back, throwing when a field runs past the end. ParseConnect and ParseDataHeader read
 * bodies field by field in that fixed order.
 */
#include "relay_wire.h"

#include <stdexcept>

namespace curalis::testing::relay {

std::optional<Frame> TakeFrame(std::string& in)
{
    constexpr size_t kFixed = 6;  // type/version, tag, fragment
    // Six fixed bytes plus at least one length byte are needed. Until then, nullopt means "wait
    // for more" and leaves the buffer untouched.
    if (in.size() < kFixed + 1)
        return std::nullopt;
    size_t pos = kFixed;
    uint32_t length = 0;
    // Example: length bytes 0x96 0x01 give 0x16 | 1<<7 = 150. Running out of bytes mid-length
    // returns nullopt, but a fifth length byte throws.
    for (int i = 0;; ++i) {
        if (pos >= in.size())
            return std::nullopt;
        if (i == 4)
            throw std::runtime_error("remaining length longer than four bytes");
        uint8_t b = static_cast<uint8_t>(in[pos++]);
        length |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
            break;
    }
    Frame f;
    f.type = static_cast<uint8_t>(in[0]) >> 4;
    f.version = static_cast<uint8_t>(in[0]) & 0x0F;
    // CONNECT carries one body byte more than its length says.
    size_t body = length + (f.type == kConnect ? 1 : 0);
    // If the body is not all here yet, nothing is consumed, so a later call with more bytes parses
    // the same frame from the start.
    if (in.size() - pos < body)
        return std::nullopt;
    f.tag = static_cast<uint8_t>(in[1]) | static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(in[4])) << 24;
    f.fragment = static_cast<uint8_t>(in[5]);
    f.body = in.substr(pos, body);
    // raw keeps the frame's exact bytes, header included. The buffer is only erased once a whole
    // frame has been taken.
    f.raw = in.substr(0, pos + body);
    in.erase(0, pos + body);
    return f;
}

std::string EncodeFrame(uint8_t type, uint8_t version, uint32_t tag, uint8_t fragment, const std::string& body)
{
    std::string out;
    PutU8(out, static_cast<uint8_t>(type << 4 | (version & 0x0F)));
    PutU32(out, tag);
    PutU8(out, fragment);
    // This mirrors TakeFrame's extra CONNECT byte. The empty check keeps the subtraction from
    // wrapping around to 0xFFFFFFFF.
    uint32_t length = static_cast<uint32_t>(body.size()) - (type == kConnect && !body.empty() ? 1 : 0);
    // do-while writes one 0x00 byte for length 0. Example: 300 becomes 0xAC 0x02.
    do {
        uint8_t b = length & 0x7F;
        length >>= 7;
        if (length != 0)
            b |= 0x80;
        PutU8(out, b);
    } while (length != 0);
    return out + body;
}

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void PutU16(std::string& out, uint16_t v)
{
    PutU8(out, v & 0xFF);
    PutU8(out, v >> 8);
}

void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        PutU8(out, (v >> (8 * i)) & 0xFF);
}

void PutString(std::string& out, const std::string& s)
{
    if (s.size() > 0xFFFF)
        throw std::runtime_error("string too long for its count");
    PutU16(out, static_cast<uint16_t>(s.size()));
    out += s;
}

void Reader::Need(size_t n) const
{
    // The first test keeps the subtraction from underflowing if pos_ is ever past the end.
    if (pos_ > data_.size() || data_.size() - pos_ < n)
        throw std::runtime_error("message ends inside a field");
}

uint8_t Reader::U8()
{
    Need(1);
    return static_cast<uint8_t>(data_[pos_++]);
}

uint16_t Reader::U16()
{
    // The low byte is read into its own statement because the order in which the two operands of |
    // are evaluated is unspecified.
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | U8() << 8);
}

uint32_t Reader::U32()
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(U8()) << (8 * i);
    return v;
}

std::string Reader::String()
{
    uint16_t n = U16();
    Need(n);
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
}

ConnectBody ParseConnect(const std::string& body)
{
    Reader r(body);
    ConnectBody c;
    c.protocol_name = r.String();
    c.protocol_version = r.U8();
    c.send_buffer = r.U16();
    c.recv_buffer = r.U16();
    c.keepalive = r.U16();
    c.phase_space_id = r.String();
    c.phase_space_type = r.U8();
    c.identifier_id = r.String();
    c.behavior_type = r.String();
    return c;
}

DataHeader ParseDataHeader(const std::string& body)
{
    Reader r(body);
    DataHeader h;
    h.node = r.U8();
    h.member_list = r.String();
    // fields_at is the offset just past the node and member list, where the message's remaining
    // fields begin.
    h.fields_at = r.position();
    return h;
}

}  // namespace curalis::testing::relay
