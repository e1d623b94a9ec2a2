// Packet format: golden bytes of the header, the remaining length, CONNECT,
// the version-dependent fields and strings; every class round-trips in both
// protocol versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacketSamples.h"
#include "connect_packer.h"
#include "data_header_packer.h"
#include "disconnect_packer.h"
#include "phase_space_out_event_packer.h"
#include "phase_space_qos_event_packer.h"
#include "ping_request_packer.h"
#include "video_packer.h"

using namespace ZKPSnet;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies from the start of the buffer up to the writer index, whatever has already been read.
Bytes Contents(ByteBuf& buf)
{
    return Bytes(buf.Array(), buf.Array() + buf.WriterIndex());
}

// EXPECT rather than ASSERT, so a failed Packing still returns whatever was written, and the
// caller's byte comparison reports it.
Bytes Pack(Packer& packer)
{
    ByteBuf buf(1024, 1 << 20);
    EXPECT_TRUE(packer.Packing(buf));
    return Contents(buf);
}

// A buffer wrapping a copy of bytes, all readable.
struct Wire {
    // storage is declared before buf, so it is built first and buf can take its pointer; it holds
    // at least one byte, so data() has a block for an empty message while the readable length
    // stays 0. The copy in the body changes the contents, not the address.
    explicit Wire(const Bytes& bytes) : storage(bytes.empty() ? 1 : bytes.size()), buf(storage.data(), static_cast<int>(bytes.size()), 1 << 20, true)
    {
        std::copy(bytes.begin(), bytes.end(), storage.begin());
    }
    std::vector<char> storage;
    ByteBuf buf;
};

// First byte is the message type in the high nibble and the version in the low nibble (0x32 is
// type 3, version 2), then a four-byte little-endian tag, one fragment byte and a one-byte
// remaining length of 0; tag 0x0A0B0C0D is written 0D 0C 0B 0A.
TEST(PacketTest, ControlMessagesGolden)
{
    PingRequestPacker ping(2);
    EXPECT_EQ(Pack(ping), (Bytes{0x32, 0, 0, 0, 0, 0, 0}));
    DisconnectPacker disconnect(2);
    EXPECT_EQ(Pack(disconnect), (Bytes{0x52, 0, 0, 0, 0, 0, 0}));
    PingRequestPacker tagged(1);
    tagged.set_tag_number(0x0A0B0C0D);
    EXPECT_EQ(Pack(tagged), (Bytes{0x31, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0}));
}

// Seven bits per byte, lowest group first, high bit meaning another byte follows: 128 becomes 0x80
// 0x01, and 16383 = 127 + 127*128 becomes 0xFF 0x7F. Four bytes carry at most 2^28 - 1 =
// 268435455.
TEST(PacketTest, RemainingLengthEncoding)
{
    struct Case {
        unsigned value;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        // At most four bytes are written, so a fixed 16-byte buffer is enough.
        ByteBuf buf(16, 16);
        Packer::PackingRemainingLength(buf, c.value);
        EXPECT_EQ(Contents(buf), c.bytes) << c.value;
        EXPECT_EQ(Packer::RemainingLengthSize(c.value), static_cast<int>(c.bytes.size())) << c.value;
        // Reads back from the same buffer, starting at reader index 0, so writing and reading must
        // agree byte for byte.
        EXPECT_EQ(Packer::UnpackRemainingLength(buf), static_cast<int>(c.value)) << c.value;
    }

    // A value one past the maximum throws before anything is written, which leaves the writer
    // index at 0.
    ByteBuf too_big(16, 16);
    try {
        Packer::PackingRemainingLength(too_big, 268435456);
        FAIL() << "268435456 was written";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "remaining_length should in range 0.. 268435455 found 268435456");
    }
    EXPECT_EQ(too_big.WriterIndex(), 0);
}

// An incomplete header returns false with the reader index back at 0, so the caller can try again
// once more bytes have arrived.
TEST(PacketTest, FixedHeaderIncompleteAndInvalidLength)
{
    // Cut after two continuation bytes: not complete yet, nothing consumed.
    Wire cut(Bytes{0x32, 0, 0, 0, 0, 0, 0x80, 0x80});
    FixedPacker header;
    EXPECT_FALSE(header.Unpack(cut.buf));
    EXPECT_EQ(cut.buf.ReaderIndex(), 0);

    // Six bytes stop just before the first length byte.
    Wire short_header(Bytes{0x32, 0, 0, 0, 0, 0});
    EXPECT_FALSE(header.Unpack(short_header.buf));
    EXPECT_EQ(short_header.buf.ReaderIndex(), 0);

    // Four continuation bytes and nothing more is still incomplete; a fifth
    // length byte is refused.
    Wire four(Bytes{0x32, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(header.Unpack(four.buf));
    Wire five(Bytes{0x32, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    try {
        header.Unpack(five.buf);
        FAIL() << "a fifth length byte was accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid remaining_length");
    }

    // 0xB1 is type 11, version 1; 05 00 00 00 is tag 5; 02 is the fragment; 80 01 is 128. Unpack
    // succeeds although none of the 128 body bytes are present, and the reader stops at 8, the end
    // of the header.
    Wire full(Bytes{0xB1, 0x05, 0, 0, 0, 0x02, 0x80, 0x01});
    ASSERT_TRUE(header.Unpack(full.buf));
    EXPECT_EQ(header.message_type(), 11);
    EXPECT_EQ(header.version(), 1);
    EXPECT_EQ(header.tag_number(), 5u);
    EXPECT_EQ(header.fragment_type(), 2);
    EXPECT_EQ(header.remaining_length(), 128);
    EXPECT_EQ(full.buf.ReaderIndex(), 8);
}

// Each refused type throws before a byte is written, so nothing is left half-packed.
TEST(PacketTest, InvalidMessageTypesWriteNothing)
{
    for (int type : {0, 6, 7, 13, 15}) {
        FixedPacker packer(2);
        packer.set_message_type(static_cast<char>(type));
        ByteBuf buf(16, 16);
        try {
            packer.Packing(buf);
            FAIL() << "type " << type << " was written";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid message_type: " + std::to_string(type));
        }
        EXPECT_EQ(buf.WriterIndex(), 0) << type;
    }
}

// The header announces 15 while 16 body bytes follow; both golden messages keep that one-byte gap
// (25 announced, 26 sent). Strings are a little-endian u16 count plus bytes, the version is one
// byte, and the buffer sizes and keep-alive are u16 each (1000 is E8 03, 4464 is 70 11).
TEST(PacketTest, ConnectRemainingLengthIsOneShortOfBody)
{
    ConnectPacker empty(2);
    const Bytes bytes = Pack(empty);
    ASSERT_EQ(bytes.size(), 7u + 16u);
    EXPECT_EQ(bytes[6], 15);
    const Bytes expected = {0x12, 0, 0, 0, 0, 0, 15,                          // header, RL 15
                            0, 0,                                               // protocol_name ""
                            2,                                                  // protocol_version
                            0, 0, 0, 0, 0, 0,                                   // buffers, keep-alive
                            0, 0,                                               // phase_space_id ""
                            0,                                                  // phase_space_type
                            0, 0, 0, 0};                                        // identifier, behaviour
    EXPECT_EQ(bytes, expected);

    ConnectPacker named(2);
    named.set_protocol_name(PROTOCOL_NAME);
    named.set_send_socketbuffer_size(1000);
    named.set_recv_socketbuffer_size(4464);
    named.set_phase_space_id("ps");
    named.set_phase_space_type(1);
    named.set_identifier_id("id");
    named.set_behavior_type("b");
    const Bytes full = Pack(named);
    const Bytes expected_full = {0x12, 0, 0, 0, 0, 0, 25,
                                 5, 0, 'z', 'k', 'n', 'e', 't', 2, 0xE8, 0x03, 0x70, 0x11, 0, 0,
                                 2, 0, 'p', 's', 1, 2, 0, 'i', 'd', 1, 0, 'b'};
    EXPECT_EQ(full, expected_full);
}

// Version 1 has no timestamp, so its body is 8 bytes; version 2 adds the timestamp as 44 33 22 11
// among other bytes, giving 13.
TEST(PacketTest, MediaFieldsDependOnVersion)
{
    VideoPacker v1(1);
    v1.set_data_size(3);
    v1.set_use_record(true);
    EXPECT_EQ(Pack(v1), (Bytes{0x91, 0, 0, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 1}));

    VideoPacker v2(2);
    v2.set_timestamp(0x11223344);
    v2.set_qos_level(3);
    v2.set_dropable(true);
    v2.set_data_size(3);
    const Bytes bytes = Pack(v2);
    EXPECT_EQ(bytes, (Bytes{0x92, 0, 0, 0, 0, 0, 13, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x31, 3, 0, 0, 0, 0}));

    // The version comes from the message, not from the reading packer.
    Wire wire(Pack(v1));
    VideoPacker reader(2);
    ASSERT_TRUE(reader.Unpack(wire.buf));
    EXPECT_EQ(reader.version(), 1);
    EXPECT_EQ(reader.data_size(), 3u);
    EXPECT_EQ(reader.timestamp(), 0u);
    EXPECT_TRUE(reader.use_record());
}

// disconnect_type is set on both, but only version 2 writes it: the length goes from 13 to 14, and
// the extra byte at the end is 4.
TEST(PacketTest, OutEventDisconnectTypeOnlyFromVersion2)
{
    PhaseSpaceOutEventPacker v1(1);
    v1.set_identifier_id("x");
    v1.set_tag_number(9);
    v1.set_disconnect_type(4);
    EXPECT_EQ(Pack(v1), (Bytes{0xC1, 0, 0, 0, 0, 0, 13, 3, 1, 0, 0, 0, 0, 1, 0, 'x', 9, 0, 0, 0}));
    PhaseSpaceOutEventPacker v2(2);
    v2.set_identifier_id("x");
    v2.set_tag_number(9);
    v2.set_disconnect_type(4);
    EXPECT_EQ(Pack(v2), (Bytes{0xC2, 0, 0, 0, 0, 0, 14, 3, 1, 0, 0, 0, 0, 1, 0, 'x', 9, 0, 0, 0, 4}));
}

// Version 2 of the packer itself is required: a version-1 reader refuses even a version-2 message
// without consuming anything, and a version-1 writer writes nothing.
TEST(PacketTest, QosEventNeedsVersion2OfThePacker)
{
    PhaseSpaceQosEventPacker writer(2);
    writer.SetInstantTag(7);
    writer.SetQosLevel(2);
    const Bytes bytes = Pack(writer);
    EXPECT_EQ(bytes, (Bytes{0xC2, 0, 0, 0, 0, 0, 6, 9, 7, 0, 0, 0, 2}));

    Wire wire(bytes);
    PhaseSpaceQosEventPacker old_reader(1);
    EXPECT_FALSE(old_reader.Unpack(wire.buf));
    EXPECT_EQ(wire.buf.ReaderIndex(), 0);

    PhaseSpaceQosEventPacker old_writer(1);
    ByteBuf out(16, 16);
    EXPECT_FALSE(old_writer.Packing(out));
    EXPECT_EQ(out.WriterIndex(), 0);
}

// The text stops at the first NUL, but the reader moves past the whole count: 2 + 5 = 7, which
// leaves the 'z' unread.
TEST(PacketTest, Strings)
{
    Wire nul(Bytes{5, 0, 'a', 'b', 0, 'd', 'e', 'z'});
    std::string text;
    ASSERT_NE(Packer::DecodeString(nul.buf, text), nullptr);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(nul.buf.ReaderIndex(), 7);

    // A count beyond the bytes consumes the count and leaves the field as it was.
    Wire longer(Bytes{9, 0, 'a', 'b'});
    std::string kept = "kept";
    EXPECT_EQ(Packer::DecodeString(longer.buf, kept), nullptr);
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(longer.buf.ReaderIndex(), 2);

    // A single byte cannot hold the u16 count, so nothing is consumed.
    Wire one(Bytes{1});
    EXPECT_EQ(Packer::DecodeString(one.buf), nullptr);
    EXPECT_EQ(one.buf.ReaderIndex(), 0);

    // A null pointer is written as an empty string (count 0 0), while a std::string keeps its
    // embedded NUL and all 3 bytes.
    ByteBuf out(16, 1 << 20);
    Packer::EncodeString(out, static_cast<const char*>(nullptr));
    Packer::EncodeString(out, std::string("a\0b", 3));
    EXPECT_EQ(Contents(out), (Bytes{0, 0, 3, 0, 'a', 0, 'b'}));

    // A text the u16 count cannot hold is refused instead of miscounted.
    ByteBuf big(16, 1 << 20);
    EXPECT_THROW(Packer::EncodeString(big, std::string(65536, 'x')), Error);
    EXPECT_EQ(big.WriterIndex(), 0);
    // 65535 is the largest count a u16 holds: 2 count bytes plus 65535 bytes gives 65537.
    Packer::EncodeString(big, std::string(65535, 'x'));
    EXPECT_EQ(big.WriterIndex(), 65537);
}

// Bytes 0xA0, 0xA1 and so on are appended after the packed bytes as the body a data message
// announces; after Unpack they must remain unread, with the first one next.
TEST(PacketTest, EveryClassRoundTripsInBothVersions)
{
    for (const PacketSample& sample : AllPacketSamples()) {
        for (uint8_t version : {1, 2}) {
            SCOPED_TRACE(sample.name + " v" + std::to_string(version));
            auto original = sample.make(version, true);
            ByteBuf buf(1024, 1 << 20);
            bool packed = original->Packing(buf);
            if (sample.version2_only && version < 2) {
                EXPECT_FALSE(packed);
                EXPECT_EQ(buf.WriterIndex(), 0);
                continue;
            }
            ASSERT_TRUE(packed);
            Bytes bytes = Contents(buf);
            EXPECT_EQ(bytes[0], (original->message_type() << 4) | version);
            for (int i = 0; i < sample.payload; ++i)
                bytes.push_back(static_cast<uint8_t>(0xA0 + i));

            Wire wire(bytes);
            auto copy = sample.make(version, false);
            ASSERT_TRUE(copy->Unpack(wire.buf));
            EXPECT_EQ(wire.buf.ReadableBytes(), sample.payload);
            if (sample.payload > 0) {
                EXPECT_EQ(static_cast<uint8_t>(*wire.buf.ReadableArray()), 0xA0);
            }
            EXPECT_EQ(copy->version(), version);
            EXPECT_EQ(copy->remaining_length(), original->remaining_length());

            // Every field was read back: packing the copy gives the same bytes.
            if (auto* data = dynamic_cast<DataHeaderPacker*>(copy.get()))
                data->add_remaining_length(sample.payload);
            Bytes again = Pack(*copy);
            EXPECT_EQ(again, Bytes(bytes.begin(), bytes.end() - sample.payload));
        }
    }
}

// Types 8 to 11 give a data packer carrying the requested type and version, while 7 and 12 give
// null; DestroyDataHeaderPacker is called on every result, null included.
TEST(PacketTest, DataPackerFactory)
{
    struct Case {
        int type;
        bool made;
    };
    for (const Case& c : std::vector<Case>{{8, true}, {9, true}, {10, true}, {11, true}, {7, false}, {12, false}}) {
        DataHeaderPacker* packer = CreateDataHeaderPackerFromType(1, c.type);
        EXPECT_EQ(packer != nullptr, c.made) << c.type;
        if (packer != nullptr) {
            EXPECT_EQ(packer->message_type(), c.type);
            EXPECT_EQ(packer->version(), 1);
        }
        DestroyDataHeaderPacker(packer);
    }
    DestroyDataHeaderPacker(nullptr);
}

}  // namespace
