// The byte ring, the memory stream and the scoped lock.
#include "IFSyncCS.h"
#include "MemStream.h"
#include "ZKQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Reads exactly n bytes. If getexact fails, the EXPECT fails the test and the zero-filled string
// is returned.
std::string take(CZKQueue& q, int n)
{
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(q.getexact(out.data(), n), 0);
    return out;
}

TEST(Pd45Queue, RingWrapsAndRefusesWithoutChange)
{
    CZKQueue q;
    ASSERT_EQ(q.init(16), 0);
    ASSERT_EQ(q.add("0123456789", 10), 0);
    // 7 bytes do not fit in the 6 that are left. A refused add changes nothing, so the size stays
    // 10.
    EXPECT_EQ(q.add("abcdefg", 7), -1);
    EXPECT_EQ(q.getSize(), 10);
    EXPECT_EQ(q.add("abcdef", 6), 0);
    EXPECT_EQ(q.getFreeSize(), 0);
    EXPECT_EQ(take(q, 6), "012345");
    // Crosses the end of the storage.
    EXPECT_EQ(q.add("ABCDEF", 6), 0);
    // The 16 bytes come out in the order they went in, across the wrap.
    EXPECT_EQ(take(q, 16), "6789abcdefABCDEF");
    EXPECT_EQ(q.getSize(), 0);
    EXPECT_EQ(q.add("0123456789AB", 12), 0);
    char buf[20] = {};
    // get returns what is there, 12 bytes, even when asked for up to 20.
    EXPECT_EQ(q.get(buf, 20), 12);
    EXPECT_EQ(std::string(buf, 12), "0123456789AB");
}

TEST(Pd45Queue, ExactReadsAndEmptyQueue)
{
    CZKQueue q;
    q.init(32);
    char buf[16];
    // On an empty queue every read and del returns -1.
    EXPECT_EQ(q.getexact(buf, 8), -1);
    EXPECT_EQ(q.readexact(buf, 8), -1);
    EXPECT_EQ(q.get(buf, 8), -1);
    EXPECT_EQ(q.del(1), -1);
    q.add("abcde", 5);
    // With only 5 bytes, getexact gives -2 and readexact gives -3. Neither takes any bytes, so the
    // size stays 5.
    EXPECT_EQ(q.getexact(buf, 8), -2);
    EXPECT_EQ(q.readexact(buf, 8), -3);
    EXPECT_EQ(q.getSize(), 5);
    // Negative lengths are refused.
    EXPECT_EQ(q.add("x", -1), -1);
    EXPECT_EQ(q.getexact(buf, -1), -2);
}

TEST(Pd45Queue, RecordHeadsAndCounterAcrossClearAndCopy)
{
    CZKQueue q;
    q.init(64);
    // Writes a 16-byte head of four int32 values, the two given, a counter and the data length 5,
    // before the data itself.
    ASSERT_EQ(q.add4head(7, 99, "hello", 5), 0);
    EXPECT_EQ(q.getcurrentPtr(), q.getcurrentPtr());
    int32_t head[4];
    std::memcpy(head, q.read4head(), 16);
    EXPECT_EQ(head[0], 7);
    EXPECT_EQ(head[1], 99);
    EXPECT_EQ(head[2], 0);
    EXPECT_EQ(head[3], 5);
    char data[8] = {};
    // Reads the data behind the head without consuming anything, so the size stays 21, which is
    // 16+5.
    EXPECT_EQ(q.JumpHeadSizeRead(data, 8), 5);
    EXPECT_EQ(std::string(data, 5), "hello");
    EXPECT_EQ(q.getSize(), 21);
    // get4head consumes only the head and leaves the 5 data bytes.
    ASSERT_NE(q.get4head(), nullptr);
    EXPECT_EQ(q.getSize(), 5);

    // clear empties the queue but keeps the counter, so the next head carries 1.
    q.clear();
    ASSERT_EQ(q.add4head(1, 0, "ab", 2), 0);
    std::memcpy(head, q.read4head(), 16);
    EXPECT_EQ(head[2], 1);
    // 64 data bytes plus a 16-byte head do not fit in a queue of 64.
    EXPECT_EQ(q.add4head(1, 0, nullptr, 64), -1);

    CZKQueue bigger;
    bigger.init(128);
    // copy leaves the source whole and carries the counter: the next head written to bigger
    // carries 2. 35 is the 18 copied bytes plus 16+1.
    ASSERT_EQ(bigger.copy(&q), 0);
    EXPECT_EQ(q.getSize(), 18);
    EXPECT_EQ(bigger.getSize(), 18);
    EXPECT_EQ(bigger.getHeadNum(), 2);
    bigger.add4head(1, 0, "c", 1);
    char all[64];
    ASSERT_EQ(bigger.get(all, 64), 35);
    std::memcpy(head, all + 18, 16);
    EXPECT_EQ(head[2], 2);

    CZKQueue smaller;
    smaller.init(8);
    // 18 bytes cannot fit into 8.
    EXPECT_EQ(smaller.copy(&q), -1);
}

TEST(Pd45Queue, CallerStorage)
{
    char storage[8];
    CZKQueue q;
    // The queue writes straight into the caller's storage.
    ASSERT_EQ(q.init(storage, 8), 0);
    EXPECT_EQ(q.add("abcdefgh", 8), 0);
    EXPECT_EQ(std::string(storage, 8), "abcdefgh");
}

TEST(Pd45MemStream, FrameBuildAndParse)
{
    MemStream out;
    ASSERT_EQ(out.Init(64), 0);
    // The leading 0 reserves the slot that SetDataLength later fills with the length.
    out.WriteInt(0);
    out.WriteInt(1234);
    out.WriteString("ABCDEFGHIJ");
    out.WriteBinary("\x01\x02", 2);
    out.WriteString(nullptr);
    out.SetDataLength();
    int length = 0;
    std::memcpy(&length, out.GetStreamBufferPtr(), 4);
    EXPECT_EQ(length, out.GetStreamSize() - 8);
    // 24 is the string's 4+10, the binary's 4+2, and the null string's 4.
    EXPECT_EQ(length, 4 + 10 + 4 + 2 + 4);

    MemStream in;
    in.Init(out.GetStreamBufferPtr(), out.GetStreamSize());
    int v = 0;
    in.ReadInt(&v);
    in.ReadInt(&v);
    EXPECT_EQ(v, 1234);
    char text[16];
    ASSERT_EQ(in.ReadString(text, sizeof text), 0);
    EXPECT_STREQ(text, "ABCDEFGHIJ");
    char bin[3] = {};
    // Asking for 3 bytes when 2 are stored leaves bin[2] untouched.
    ASSERT_EQ(in.ReadBinary(bin, 3), 0);
    EXPECT_EQ(bin[1], 2);
    EXPECT_EQ(bin[2], 0);
    EXPECT_EQ(in.Peek(), 0);
    // A null string reads back as an empty one.
    ASSERT_EQ(in.ReadString(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(in.Peek(), -1);
}

TEST(Pd45MemStream, BoundsAreCheckedWithoutChange)
{
    MemStream s;
    s.Init(17);
    s.WriteInt(1);
    // 10 characters need 14 bytes; 13 are free.
    EXPECT_EQ(s.WriteString("0123456789"), -1);
    // The refused write leaves the size at 4.
    EXPECT_EQ(s.GetStreamSize(), 4);
    EXPECT_EQ(s.WriteRaw("x", -1), -1);
    EXPECT_EQ(s.CheckOverflow(INT_MAX), -1);

    struct Case {
        const char* name;
        int storedLength;
        int bufferSize;
        int result;
    };
    // A stored length must be less than the buffer, which leaves room for a terminator, and no
    // more than the bytes that remain: 12 against 8 remaining gives -3.
    const Case cases[] = {
        {"length equal to the buffer", 8, 8, -2},
        {"negative length", -5, 8, -2},
        {"huge length", INT_MAX, 8, -2},
        {"more than remains", 12, 32, -3},
        {"fits", 7, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char raw[4 + 8] = {};
        std::memcpy(raw, &c.storedLength, 4);
        std::memset(raw + 4, 'z', 8);
        MemStream in;
        in.Init(raw, sizeof raw);
        std::string buf(static_cast<size_t>(c.bufferSize), '#');
        EXPECT_EQ(in.ReadString(buf.data(), c.bufferSize), c.result);
        if (c.result != 0) {
            // A refused read must leave GetStreamSize at 0.
            EXPECT_EQ(in.GetStreamSize(), 0);
        } else {
            // Seven bytes are copied, followed by a terminator.
            EXPECT_EQ(buf.substr(0, 7), "zzzzzzz");
            EXPECT_EQ(buf[7], '\0');
        }
    }
}

TEST(Pd45Sync, ScopedHoldReleases)
{
    pthread_mutex_t cs;
    IFSyncCS::init_cs(&cs);
    {
        // Constructing with a mutex enters it for the length of this scope.
        IFSyncCS hold(&cs);
        bool free = true;
        // Tried from another thread, where the held lock must refuse.
        std::thread([&] { free = TryEnterCriticalSection(&cs); }).join();
        EXPECT_FALSE(free);
    }
    // Leaving the scope released the lock; this try takes it again.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    {
        IFSyncCS adopt;
        // SetCS adopts the lock that is already held, and the destructor releases it.
        adopt.SetCS(&cs);
    }
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // Releases the last hold before delete_cs.
    LeaveCriticalSection(&cs);
    IFSyncCS::delete_cs(&cs);
}

} // namespace
