// The STUN codec against published response vectors, its own encodings and
// hostile input.
#include "stunclient/stun_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zk::stun;

namespace {
// Sample responses of RFC 5769 (sections 2.2 and 2.3): SOFTWARE,
// XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
const unsigned char kIPv4Response[] = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};
// The IPv6 counterpart of the vector above; the first test expects the same port, SOFTWARE text
// and attribute count from both.
const unsigned char kIPv6Response[] = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
};

// Copies a constant table into a char vector of exactly its size, the form in which every test
// passes bytes to Decode.
std::vector<char> bytes(const unsigned char* data, size_t size)
{
    return std::vector<char>(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
}

// Reads four bytes as one big-endian value, the order STUN writes on the wire; bytes 00 00 00 06
// give 6.
uint32_t read32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

// Both published responses must decode as a binding response carrying the magic cookie and must
// hold exactly four attributes.
TEST(StunMessageTest, PublishedResponsesDecode)
{
    // family is the number the Address record reports: 1 for the IPv4 vector and 2 for the IPv6
    // one.
    struct Case {
        const unsigned char* data;
        size_t size;
        int family;
        const char* address;
    } cases[] = {
        {kIPv4Response, sizeof kIPv4Response, 1, "192.0.2.1"},
        {kIPv6Response, sizeof kIPv6Response, 2, "2001:db8:1234:5678:11:2233:4455:6677"},
    };
    for (const Case& c : cases) {
        auto buffer = bytes(c.data, c.size);
        Packet packet;
        // ASSERT ends the test on failure, so no later line reads a half-decoded packet; the
        // streamed address names the failing case.
        ASSERT_TRUE(packet.Decode(buffer.data(), static_cast<int>(buffer.size()), false)) << c.address;
        EXPECT_EQ(packet.GetType(), STUN_BINDING_RESPONSE);
        EXPECT_EQ(packet.GetCookie(), STUN_MAGIC_COOKIE);
        // GetAttribute returns the base type; the cast yields null when the attribute is absent or
        // was not decoded as an Address, which the next line catches before any dereference.
        auto* mapped = dynamic_cast<Address*>(packet.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->family, c.family);
        EXPECT_EQ(mapped->text, c.address);
        EXPECT_EQ(mapped->port, 32853);
        // SOFTWARE is looked up by its raw type number; its value is compared over exactly
        // GetLength bytes, so no terminating zero is relied on.
        auto* software = packet.GetAttribute(0x8022);
        ASSERT_NE(software, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(software->GetValue()), software->GetLength()),
                  "test vector");
        // The count of four shows that MESSAGE-INTEGRITY and FINGERPRINT are kept in the list
        // alongside the two checked above.
        EXPECT_EQ(packet.GetAttributes().size(), 4u);
    }
}

// Decode reports a bad fingerprint as failure, yet attributes already parsed stay readable, and
// CheckFP on its own rejects the same bytes.
TEST(StunMessageTest, WrongFingerprintFailsButKeepsAttributes)
{
    auto buffer = bytes(kIPv4Response, sizeof kIPv4Response);
    // The last byte belongs to the FINGERPRINT value, so flipping its lowest bit breaks only the
    // checksum and leaves the rest of the message well formed.
    buffer.back() ^= 0x01;
    Packet packet;
    EXPECT_FALSE(packet.Decode(buffer.data(), static_cast<int>(buffer.size()), false));
    EXPECT_NE(packet.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS), nullptr);
    EXPECT_FALSE(packet.CheckFP(buffer.data(), static_cast<int>(buffer.size())));
}

// Sizes are a 20-byte header plus an 8-byte FINGERPRINT (28), plus an 8-byte CHANGE-REQUEST when
// one is added (36); both flags set expect 6 and the port flag alone expects 2.
TEST(StunMessageTest, BindingRequestEncodings)
{
    struct Case {
        bool withChange;
        bool changeIp;
        bool changePort;
        int size;
        uint32_t flags;
    } cases[] = {
        {false, false, false, 28, 0},
        {true, true, true, 36, 6},
        {true, false, true, 36, 2},
    };
    for (const Case& c : cases) {
        Packet packet;
        packet.SetType(STUN_BINDING_REQUEST);
        if (c.withChange)
            packet.AddAttributes(new ChangeRequest(c.changeIp, c.changePort));
        // Encode must return the whole message length, which here includes the closing FINGERPRINT
        // checked below.
        ASSERT_EQ(packet.Encode(true), c.size);
        const unsigned char* out = packet.GetBuffer();
        EXPECT_EQ(out[0], 0x00);
        EXPECT_EQ(out[1], 0x01);
        // The header's length field excludes the 20-byte header: 28 bytes give 8 and 36 give 16.
        EXPECT_EQ((out[2] << 8) | out[3], c.size - 20);
        EXPECT_EQ(read32(out + 4), STUN_MAGIC_COOKIE);
        // Bytes 8 to 19 are the transaction ID and must match what GetTID reports.
        EXPECT_EQ(std::memcmp(out + 8, packet.GetTID(), 12), 0);
        if (c.withChange) {
            EXPECT_EQ((out[20] << 8) | out[21], STUN_ATTR_CHANGE_REQUEST);
            EXPECT_EQ((out[22] << 8) | out[23], 4);
            EXPECT_EQ(read32(out + 24), c.flags);
        }
        // The FINGERPRINT closes the message and checks out.
        const unsigned char* fp = out + c.size - 8;
        EXPECT_EQ((fp[0] << 8) | fp[1], STUN_ATTR_FINGERPRINT);
        // The checksum covers every byte before the FINGERPRINT attribute; for a 28-byte message
        // that is the 20 header bytes.
        EXPECT_EQ(read32(fp + 4), crc32(out, static_cast<size_t>(c.size - 8)) ^ STUN_FINGERPRINT_XOR);
        // Decoding a copy of the output shows the codec accepts what it writes, fingerprint
        // included.
        std::vector<char> copy(out, out + c.size);
        Packet decoded;
        EXPECT_TRUE(decoded.Decode(copy.data(), c.size, false));
    }
}

// Encoding the same packet twice must give different transaction IDs, and therefore different
// fingerprints, since the CRC covers the ID.
TEST(StunMessageTest, EachEncodingDrawsANewTransactionId)
{
    Packet packet;
    packet.SetType(STUN_BINDING_REQUEST);
    packet.Encode(true);
    // 28 bytes hold the whole message: a header and a FINGERPRINT, with no other attribute.
    std::vector<unsigned char> first(packet.GetBuffer(), packet.GetBuffer() + 28);
    packet.Encode(true);
    std::vector<unsigned char> second(packet.GetBuffer(), packet.GetBuffer() + 28);
    EXPECT_NE(std::vector<unsigned char>(first.begin() + 8, first.begin() + 20),
              std::vector<unsigned char>(second.begin() + 8, second.begin() + 20));
    EXPECT_NE(std::vector<unsigned char>(first.end() - 4, first.end()),
              std::vector<unsigned char>(second.end() - 4, second.end()));
}

// GetAttributes keeps wire order, and only the XOR variant has its port and address masked.
TEST(StunMessageTest, AddressAttributesInOrderAndXorRule)
{
    // MAPPED-ADDRESS 10.1.2.3:4000, then XOR-MAPPED-ADDRESS whose port bytes
    // 21 13 and address bytes 21 12 A4 43 stand for 0.0.0.1:1.
    const unsigned char message[] = {
        0x01, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
        0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0f, 0xa0, 10, 1, 2, 3,
        0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13, 0x21, 0x12, 0xa4, 0x43,
    };
    auto buffer = bytes(message, sizeof message);
    Packet packet;
    ASSERT_TRUE(packet.Decode(buffer.data(), static_cast<int>(buffer.size()), false));
    auto list = packet.GetAttributes();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->GetType(), STUN_ATTR_MAPPED_ADDRESS);
    EXPECT_EQ(list[1]->GetType(), STUN_ATTR_XOR_MAPPED_ADDRESS);
    auto* plain = dynamic_cast<Address*>(packet.GetAttribute(STUN_ATTR_MAPPED_ADDRESS));
    auto* xored = dynamic_cast<Address*>(packet.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS));
    ASSERT_TRUE(plain && xored);
    EXPECT_EQ(plain->text, "10.1.2.3");
    EXPECT_EQ(plain->port, 4000);
    EXPECT_EQ(xored->text, "0.0.0.1");
    EXPECT_EQ(xored->port, 1);
}

// Each case gives the expected Decode result and how many attributes survive; a value too short
// for an address is still listed, while a FINGERPRINT of the wrong size fails Decode yet stays in
// the list.
TEST(StunMessageTest, TruncatedAndOverlongInputStaysInBounds)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        bool ok;
        size_t attributes;
    } cases[] = {
        {"short header", {0x01, 0x01, 0x00}, false, 0},
        {"header only", {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 0},
        {"attribute header cut",
         {0x01, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}, false, 0},
        {"length runs past the bytes",
         {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0xff,
          0, 1, 0, 1},
         false, 0},
        {"address value too short",
         {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x02,
          0x00, 0x01, 0, 0},
         true, 1},
        {"fingerprint of wrong size",
         {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x28, 0x00, 0x02,
          0, 0, 0, 0},
         false, 1},
    };
    for (auto& c : cases) {
        // An exact-size heap copy, so that a read past the end is caught.
        std::vector<char> buffer(c.data.begin(), c.data.end());
        Packet packet;
        EXPECT_EQ(packet.Decode(buffer.data(), static_cast<int>(buffer.size()), false), c.ok) << c.name;
        EXPECT_EQ(packet.GetAttributes().size(), c.attributes) << c.name;
    }
    // The short address attribute keeps the record's defaults.
    std::vector<char> buffer(cases[4].data.begin(), cases[4].data.end());
    Packet packet;
    // The result was already checked in the loop; this pass only looks at the record left behind.
    packet.Decode(buffer.data(), static_cast<int>(buffer.size()), false);
    auto* address = dynamic_cast<Address*>(packet.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS));
    ASSERT_NE(address, nullptr);
    // family 1, port 0 and empty text are the Address defaults, kept because the two value bytes
    // were never read as an address.
    EXPECT_EQ(address->family, 1);
    EXPECT_EQ(address->port, 0);
    EXPECT_TRUE(address->text.empty());
}
