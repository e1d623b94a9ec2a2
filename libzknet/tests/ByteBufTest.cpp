// Byte buffer: sizes, growth, byte order, and the exact texts of its bounds errors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "byte_buf.h"

namespace {

// Runs op and returns the Error text it throws ("" when it does not throw).
std::string ErrorOf(const std::function<void()>& op)
{
    try {
        op();
    } catch (const Error& e) {
        return e.what();
    }
    // An empty text means op returned normally.
    return "";
}

TEST(ByteBufTest, ConstructionSizes)
{
    ByteBuf def;
    // The default buffer holds 512 bytes now and can grow to 4096.
    EXPECT_EQ(def.Capacity(), 512);
    EXPECT_EQ(def.MaxCapacity(), 4096);
    EXPECT_EQ(def.ReaderIndex(), 0);
    EXPECT_EQ(def.WriterIndex(), 0);

    // A max capacity of 0 means the default 4096, while a negative one throws at construction.
    ByteBuf zero_max(64, 0);
    EXPECT_EQ(zero_max.Capacity(), 64);
    EXPECT_EQ(zero_max.MaxCapacity(), 4096);

    EXPECT_EQ(ErrorOf([] { ByteBuf b(64, -1); }), "max_capacity: (expected: >= 0)");
    // Wrapping needs an array, so null throws.
    EXPECT_EQ(ErrorOf([] { ByteBuf b(nullptr, 4, 16, true); }), "initial_array is null");

    char data[] = {1, 2, 3};
    // Wrapped bytes start out readable: three here, the first being 1.
    ByteBuf wrapped(data, 3, 16, true);
    EXPECT_EQ(wrapped.ReadableBytes(), 3);
    EXPECT_EQ(wrapped.ReadByte(), 1);
}

TEST(ByteBufTest, GrowthKeepsContentAndStopsAtMaxCapacity)
{
    ByteBuf buf;
    for (int i = 0; i < 512; ++i)
        buf.WriteByte(i & 0x7F);
    // The 513th byte doubles the capacity from 512 to 1024 and keeps every earlier byte.
    buf.WriteByte(0x55);
    EXPECT_EQ(buf.Capacity(), 1024);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(buf.GetByte(i), i & 0x7F) << i;
    EXPECT_EQ(buf.GetByte(512), 0x55);

    ByteBuf full;
    std::vector<char> block(4096, 'x');
    full.WriteBytes(block.data(), 4096);
    // At max capacity a write throws instead of growing, and leaves the indexes, capacity and
    // contents as they were.
    EXPECT_EQ(ErrorOf([&] { full.WriteByte(1); }), "writer_index(4096) + min_writable_bytes(1) exceeds max_capacity(4096)");
    EXPECT_EQ(full.WriterIndex(), 4096);
    EXPECT_EQ(full.Capacity(), 4096);
    EXPECT_EQ(full.GetByte(4095), 'x');
}

TEST(ByteBufTest, CalculateNewCapacity)
{
    struct Case {
        int max_capacity;
        int minimum;
        int expected;
    };
    const int MiB = 1024 * 1024;
    // Each row gives max capacity, minimum needed and chosen capacity. Small minimums double up
    // from 64 to the first power of two that reaches them: 600 gives 1024 and 4000 gives 4096.
    // Exactly 4 MiB is kept as is. 4 MiB+1 gives 8 MiB, or the max when that is lower (6 MiB).
    for (const Case& c : std::vector<Case>{{4096, 1, 64},
                                           {4096, 600, 1024},
                                           {4096, 4000, 4096},
                                           {16 * MiB, 4 * MiB, 4 * MiB},
                                           {16 * MiB, 4 * MiB + 1, 8 * MiB},
                                           {6 * MiB, 4 * MiB + 1, 6 * MiB}}) {
        ByteBuf buf(64, c.max_capacity);
        EXPECT_EQ(buf.CalculateNewCapacity(c.minimum), c.expected) << c.minimum << " max " << c.max_capacity;
    }
}

TEST(ByteBufTest, BoundsErrorsCarryExactTextsAndChangeNothing)
{
    // Capacity and max are both 16, so nothing can grow, and the int32 7 makes bytes 0..4
    // readable.
    ByteBuf buf(16, 16);
    buf.WriteInt32(7);
    struct Case {
        const char* name;
        std::function<void(ByteBuf&)> op;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"get byte past end", [](ByteBuf& b) { b.GetByte(16); }, "index: 16 (expected: range(0, 16))"},
        {"get int32 near end", [](ByteBuf& b) { b.GetInt32(13); }, "index: 13, length: 4 (expected: range(0, 16))"},
        {"negative length", [](ByteBuf& b) { b.CheckIndex(0, -1); }, "length: -1 (expected: >= 0)"},
        {"read past writer", [](ByteBuf& b) { b.ReadInt64(); }, "reader_index(0) + length(8) exceeds writer_index(4)"},
        {"negative readable", [](ByteBuf& b) { b.CheckReadableBytes(-2); }, "minimum_readable_bytes: -2 (expected: >= 0)"},
        {"reader past writer", [](ByteBuf& b) { b.ReaderIndex(5); },
         "reader_index: 5 (expected: 0 <= reader_index <= writer_index(4)"},
        {"writer past capacity", [](ByteBuf& b) { b.WriterIndex(17); },
         "writer_index: 17 (expected: reader_index(0) <= writer_index <= capacity(16)"},
        {"set index", [](ByteBuf& b) { b.SetIndex(3, 2); },
         "reader_index: 3, writer_index: 2 (expected: 0 <= reader_index <= writer_index <= capacity(16)"},
        {"negative writable", [](ByteBuf& b) { b.EnsureWritable(-1); }, "min_writable_bytes: -1 (expected: >= 0)"},
        {"capacity over max", [](ByteBuf& b) { b.Capacity(17); }, "new_capacity: 17"},
        {"destination too small", [](ByteBuf& b) { char d[2]; b.GetBytes(0, d, 2, 1, 2); },
         "dstIndex: 1, length: 2 (expected: range(0, 2))"},
        {"source too small", [](ByteBuf& b) { char s[2] = {}; b.SetBytes(0, s, 2, 1, 2); },
         "src_index: 1, length: 2 (expected: range(0, 2))"},
        {"write source too small", [](ByteBuf& b) { char s[2] = {}; b.WriteBytes(s, 2, 1, 2); },
         "src_index: 1, length: 2 (expected: range(0, 2))"},
    };
    // Every bounds error must leave the buffer as it was: indexes 0 and 4, capacity 16 and the
    // stored 7.
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { c.op(buf); }), c.text) << c.name;
        EXPECT_EQ(buf.ReaderIndex(), 0) << c.name;
        EXPECT_EQ(buf.WriterIndex(), 4) << c.name;
        EXPECT_EQ(buf.Capacity(), 16) << c.name;
        EXPECT_EQ(buf.GetInt32(0), 7) << c.name;
    }

    ByteBuf empty;
    // Reading from an empty buffer names a writer_index of 0.
    EXPECT_EQ(ErrorOf([&] { empty.ReadByte(); }), "reader_index(0) + length(1) exceeds writer_index(0)");
}

TEST(ByteBufTest, ErrorTextIsFormattedAndCut)
{
    EXPECT_STREQ(Error("a %d b %s", 7, "c").what(), "a 7 b c");
    std::string long_text(2000, 'e');
    Error cut("%s", long_text.c_str());
    // Formatted texts are cut to 999 characters.
    EXPECT_EQ(std::string(cut.what()), long_text.substr(0, 999));
}

TEST(ByteBufTest, ReaderIndexMayReachWriterIndex)
{
    ByteBuf buf;
    buf.WriteShort(1);
    // reader_index may equal writer_index (2 after one short), which leaves nothing readable; one
    // more throws.
    buf.ReaderIndex(2);
    EXPECT_FALSE(buf.IsReadable());
    EXPECT_THROW(buf.ReaderIndex(3), Error);
}

TEST(ByteBufTest, LittleEndianValues)
{
    ByteBuf buf;
    // Multi-byte values are stored least significant byte first.
    buf.WriteInt32(0x01020304);
    const unsigned char expected[] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(buf.Array(), expected, 4), 0);

    char ffff[] = {'\xFF', '\xFF'};
    ByteBuf twice(ffff, 2, 16, true);
    // The same two bytes read as unsigned 65535 and as signed -1.
    EXPECT_EQ(twice.GetUnsignedShort(0), 65535);
    EXPECT_EQ(twice.ReadShort(), -1);

    ByteBuf all;
    all.WriteBool(true).WriteByte(-2).WriteShort(-3).WriteInt32(-4).WriteInt64(-5).WriteFloat(1.5f).WriteDouble(-2.25);
    EXPECT_EQ(all.ReadableBytes(), 1 + 1 + 2 + 4 + 8 + 4 + 8);
    EXPECT_TRUE(all.ReadBool());
    EXPECT_EQ(all.ReadByte(), -2);
    EXPECT_EQ(all.ReadShort(), -3);
    EXPECT_EQ(all.ReadInt32(), -4);
    EXPECT_EQ(all.ReadInt64(), -5);
    EXPECT_EQ(all.ReadFloat(), 1.5f);
    EXPECT_EQ(all.ReadDouble(), -2.25);
    // The int64 starts at offset 8 (1+1+2+4) and reads back unsigned as the two's-complement form
    // of -5.
    EXPECT_EQ(all.GetUnsignedInt64(8), static_cast<uint64_t>(-5));
}

TEST(ByteBufTest, WrappedArrayIsNeverFreedEvenAfterGrowth)
{
    // ASan reports a free of a stack array; the test also checks the copy.
    char stack_array[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    {
        // Growing past the wrapped 8 bytes moves the data to a new array. The stack array must
        // stay untouched and must not be freed.
        ByteBuf buf(stack_array, 8, 64, true);
        buf.WriteByte('i');
        EXPECT_GT(buf.Capacity(), 8);
        EXPECT_EQ(std::string(buf.Array(), 9), "abcdefghi");
    }
    EXPECT_EQ(stack_array[0], 'a');
}

TEST(ByteBufTest, ByteBlocks)
{
    ByteBuf buf;
    const char text[] = "hello world";
    buf.WriteBytes(text, 11);
    // The copy ReadBytes(5) returns is allocated with new[], and the caller deletes it.
    char* copy = buf.ReadBytes(5);
    EXPECT_EQ(std::string(copy, 5), "hello");
    delete[] copy;
    char out[8] = {};
    // This copies six bytes into out at offset 2 and consumes the rest of the buffer.
    buf.ReadBytes(out, 8, 2, 6);
    EXPECT_EQ(std::string(out + 2, 6), " world");
    EXPECT_FALSE(buf.IsReadable());
    // SetBytes writes at absolute index 0, even though those bytes were already read.
    buf.SetBytes(0, "HE", 2);
    char head[2];
    buf.GetBytes(0, head, 2);
    EXPECT_EQ(std::string(head, 2), "HE");
}

}  // namespace
