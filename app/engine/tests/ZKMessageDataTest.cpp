// The agent packet codec: byte vectors of every field kind and of a login
// packet, reads at and past the end of the buffer, and hostile lengths.
#include "session/ZKMessageData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using Bytes = ZKMessageData::Bytes;

TEST(ZKMessageData, WrittenBytes)
{
    // Each case writes through one call and compares either the plain buffer (getData) or the
    // framed one (getDataForSending).
    struct Case {
        const char* name;
        std::function<void(ZKMessageData&)> write;
        Bytes expected;
        bool forSending = false;
    };
    // Integers are four bytes little-endian, so 30100 = 0x7594 gives 94 75 00 00; a string or data
    // block is a four-byte length, then its bytes; a missing or non-ASCII string is written as
    // length 0 alone.
    const std::vector<Case> cases = {
        {"integer 30100", [](auto& m) { m.addInteger(30100); }, {0x94, 0x75, 0, 0}},
        {"negative integer", [](auto& m) { m.addInteger(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"string abc", [](auto& m) { m.addString("abc"); }, {3, 0, 0, 0, 'a', 'b', 'c'}},
        {"Boolean true", [](auto& m) { m.addBOOL(true); }, {1}},
        {"Boolean false", [](auto& m) { m.addBOOL(false); }, {0}},
        {"missing string", [](auto& m) { m.addString(std::nullopt); }, {0, 0, 0, 0}},
        {"non-ASCII string", [](auto& m) { m.addString("caf\xc3\xa9"); }, {0, 0, 0, 0}},
        {"data block", [](auto& m) { m.addData({0, 0xFF}); }, {2, 0, 0, 0, 0, 0xFF}},
        {"keep-alive for sending", [](auto& m) { m.addInteger(30200); }, {0, 0, 0, 0, 0xF8, 0x75, 0, 0}, true},
    };
    for (const auto& c : cases) {
        ZKMessageData m;
        c.write(m);
        EXPECT_EQ(c.forSending ? m.getDataForSending() : m.getData(), c.expected) << c.name;
    }
}

// A login packet built field by field, then checked at the offsets that follow from those field
// sizes.
TEST(ZKMessageData, LoginPacketLayout)
{
    const std::string guid(32, 'G');
    const std::string logout(100, 'u');
    ZKMessageData m;
    m.addInteger(30100);
    m.addString("Talmoro SessionServer For Agnet 3.0");
    m.addInteger(0);
    m.addString(guid);
    m.addString("");
    m.addString("");
    m.addString("");
    m.addString(logout);
    // The payload is 4 + (4+35) + 4 + (4+32) + 3×4 + (4+100) = 199 bytes, and framing adds four
    // more, giving 203.
    const Bytes wire = m.getDataForSending();
    ASSERT_EQ(wire.size(), 203u);
    // The frame's leading count is 195, the payload minus its first integer, just as the
    // keep-alive case frames 4 payload bytes with 0.
    EXPECT_EQ(wire[0], 195);
    EXPECT_EQ(wire[4] | wire[5] << 8, 30100);
    EXPECT_EQ(wire[8], 35);
    EXPECT_EQ(std::string(wire.begin() + 12, wire.begin() + 47), "Talmoro SessionServer For Agnet 3.0");
    EXPECT_EQ(wire[51], 32);
    EXPECT_EQ(std::string(wire.begin() + 55, wire.begin() + 87), guid);
    // The three empty strings are bare zero lengths, twelve zero bytes.
    EXPECT_EQ(Bytes(wire.begin() + 87, wire.begin() + 99), Bytes(12, 0));
    EXPECT_EQ(wire[99], 100);
    EXPECT_EQ(std::string(wire.begin() + 103, wire.end()), logout);
}

TEST(ZKMessageData, ReadsRoundTripAndStopAtTheEnd)
{
    ZKMessageData m;
    m.addInteger(7);
    m.addString("xyz");
    m.addBOOL(true);
    m.addInteger(-1);
    ZKMessageData r;
    // The reader gets its own copy of the plain buffer and starts at position 0.
    r.setData(m.getData());
    // seekInteger looks without moving, so the following readInteger still sees 7.
    EXPECT_EQ(r.seekInteger(), 7);
    EXPECT_EQ(r.readInteger(), 7);
    EXPECT_TRUE(r.isReadableString());
    EXPECT_EQ(r.readString(), "xyz");
    EXPECT_TRUE(r.readBool());
    EXPECT_EQ(r.getDataSizeOfRemaining(), 4);
    EXPECT_EQ(r.readInteger(), -1);
    EXPECT_FALSE(r.isReadableInteger());
    // At the end every read fails: readBool gives false, readString gives no value.
    EXPECT_FALSE(r.readBool());
    EXPECT_FALSE(r.readString());
}

TEST(ZKMessageData, ShortAndHostileFields)
{
    {
        ZKMessageData r;
        r.setData({1, 2, 3});
        // Three bytes are too few for an integer; the read gives -1 and does not move the
        // position.
        EXPECT_EQ(r.readInteger(), -1);
        EXPECT_EQ(r.position(), 0);  // unchanged
    }
    {
        ZKMessageData r;
        r.setData({2, 1});
        // The byte 2 is consumed but reads as false.
        EXPECT_FALSE(r.readBool());  // only the byte 1 is true
        EXPECT_EQ(r.position(), 1);
        EXPECT_TRUE(r.readBool());
    }
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each length is either past the buffer or would overflow when the four-byte prefix is added
    // to it.
    const std::vector<Case> hostile = {
        {"length past the end", {5, 0, 0, 0, 'a', 'b'}},
        {"length 0x7FFFFFFF", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
        {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"length 0x7FFFFFFC (wraps when 4 is added)", {0xFC, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c', 'd'}},
    };
    for (const auto& c : hostile) {
        ZKMessageData r;
        // The exact size, so that AddressSanitizer sees any read past it.
        r.setData(c.bytes);
        EXPECT_FALSE(r.isReadableString()) << c.name;
        EXPECT_FALSE(r.readString()) << c.name;
        // A rejected string still consumes its length, but none of its bytes.
        EXPECT_EQ(r.position(), 4) << c.name;  // after the length
    }
}

TEST(ZKMessageData, StringTextEndsAtZeroByteAndMustBeText)
{
    ZKMessageData r;
    // Length 4 covers "a\0bc": text stops at the zero, yet all four bytes are skipped, so the next
    // read starts at the two-byte field.
    r.setData({4, 0, 0, 0, 'a', 0, 'b', 'c', 2, 0, 0, 0, 0xC3, 0xA9, 0, 0, 0, 0});
    EXPECT_EQ(r.readString(), "a");
    EXPECT_FALSE(r.readString());  // not ASCII
    EXPECT_EQ(r.readString(), "");
    ZKMessageData u;
    u.setEncoding(ZKMessageData::Encoding::UTF8);
    // In UTF-8 mode C3 A9 is one whole character, while a lone C3 is rejected.
    u.setData({2, 0, 0, 0, 0xC3, 0xA9, 1, 0, 0, 0, 0xC3});
    EXPECT_EQ(u.readString(), "\xc3\xa9");
    EXPECT_FALSE(u.readString());  // cut sequence
}

TEST(ZKMessageData, DummyReadsAndClearing)
{
    ZKMessageData m;
    m.addString("a");
    m.addString("b");
    m.addInteger(9);
    m.addInteger(10);
    // The three skips pass over "a", "b" and 9 in turn, so the next integer read yields 10.
    m.readDummyDataWithType(1);
    m.readDummyDataWithType(0);
    m.readDummyDataWithType(5);
    EXPECT_EQ(m.readInteger(), 10);
    // clearData empties the buffer and also resets the read position.
    m.clearData();
    EXPECT_TRUE(m.isEmpty());
    EXPECT_EQ(m.position(), 0);
}
