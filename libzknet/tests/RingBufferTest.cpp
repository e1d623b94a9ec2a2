// The bucket ring between a path's producers and its write thread: its edge
// cases one by one, and many writers against one reader with every packet
// checked (meant to run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "magic_ring_buffer.h"
#include "safe_queue.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kBucket = 256;

struct Reader {
    std::vector<_Bucket> buckets;
    std::vector<std::unique_ptr<char[]>> storage;
    explicit Reader(const MagicRingBuffer& ring) : buckets(ring.Capacity())
    {
        for (_Bucket& b : buckets) {
            storage.push_back(std::make_unique<char[]>(ring.BucketSize()));
            b.data = storage.back().get();
        }
    }
};

TEST(RingBufferTest, EdgeCases)
{
    MagicRingBuffer ring(kBucket);
    Reader reader(ring);
    char packet[kBucket + 1] = {0};

    // Eight writes are stored at once; in clearing mode the ninth is dropped.
    for (int i = 0; i < 8; ++i) {
        packet[0] = static_cast<char>(i);
        EXPECT_EQ(ring.WriteBucket(packet, 10 + i, 100 + i), 10 + i);
    }
    ring.SetClear(true);
    EXPECT_EQ(ring.WriteBucket(packet, 5, 0), MagicRingBuffer::kDropped);
    ring.SetClear(false);

    // One read takes all eight, in order, with their time-outs.
    ASSERT_EQ(ring.ReadBucket(reader.buckets), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(reader.buckets[i].size, 10u + i);
        EXPECT_EQ(reader.buckets[i].timeout, 100u + i);
        EXPECT_EQ(reader.buckets[i].data[0], i);
    }
    // Eight more are stored without waiting; the dropped packet left no gap.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ring.WriteBucket(packet, 1, 0), 1);
    EXPECT_EQ(ring.ReadBucket(reader.buckets), 8);

    // Sizes: a whole bucket fits, one byte more does not; an empty packet is a bucket.
    EXPECT_EQ(ring.WriteBucket(packet, kBucket, 0), static_cast<int>(kBucket));
    EXPECT_EQ(ring.WriteBucket(packet, kBucket + 1, 0), MagicRingBuffer::kUnusable);
    EXPECT_EQ(ring.WriteBucket(packet, 0, 7), 0);
    ASSERT_EQ(ring.ReadBucket(reader.buckets), 2);
    EXPECT_EQ(reader.buckets[0].size, kBucket);
    EXPECT_EQ(reader.buckets[1].size, 0u);
    EXPECT_EQ(reader.buckets[1].timeout, 7u);
    EXPECT_EQ(reader.buckets[2].size, 0u) << "the record after the last one is marked empty";

    // Nothing published: the reader gives up after its 100 ms slice.
    EXPECT_EQ(ring.ReadBucket(reader.buckets), MagicRingBuffer::kReadTimeout);
    // A wake-up (a stopping path, a control packet) given before the reader
    // waits is not lost: the next wait ends with it.
    ring.SetTimeWaitting();
    EXPECT_EQ(ring.ReadBucket(reader.buckets), MagicRingBuffer::kReadTimeout);

    // Unusable: writers fail at once, the reader drains what was published
    // and then reports the end.
    EXPECT_EQ(ring.WriteBucket(packet, 3, 0), 3);
    ring.Unusable();
    EXPECT_EQ(ring.WriteBucket(packet, 3, 0), MagicRingBuffer::kUnusable);
    EXPECT_EQ(ring.ReadBucket(reader.buckets), 1);
    EXPECT_EQ(ring.ReadBucket(reader.buckets), MagicRingBuffer::kUnusable);
}

TEST(RingBufferTest, FullRingHoldsItsWriterUntilTheReaderTakes)
{
    MagicRingBuffer ring(kBucket);
    Reader reader(ring);
    char packet[8] = {0};
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(ring.WriteBucket(packet, 8, 0), 8);
    std::atomic<int> ninth{-100};
    std::thread writer([&] { ninth = ring.WriteBucket(packet, 8, 0); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ninth.load(), -100) << "the ninth write waits for room";
    EXPECT_EQ(ring.ReadBucket(reader.buckets), 8);
    writer.join();
    EXPECT_EQ(ninth.load(), 8);
    EXPECT_EQ(ring.ReadBucket(reader.buckets), 1);

    // A writer waiting for room stops waiting when the ring becomes unusable.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(ring.WriteBucket(packet, 8, 0), 8);
    std::thread blocked([&] { ninth = ring.WriteBucket(packet, 8, 0); });
    std::this_thread::sleep_for(50ms);
    ring.Unusable();
    blocked.join();
    EXPECT_EQ(ninth.load(), MagicRingBuffer::kUnusable);

    // A writer already asleep on the full ring drops its packet as soon as
    // clearing mode comes on (the voice codec switched on), without a read.
    MagicRingBuffer clearing(kBucket);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(clearing.WriteBucket(packet, 8, 0), 8);
    std::atomic<int> asleep{-100};
    std::thread sleeper([&] { asleep = clearing.WriteBucket(packet, 8, 0); });
    auto within = [](const std::function<bool()>& pred) {
        for (int i = 0; i < 1000 && !pred(); ++i)
            std::this_thread::sleep_for(10ms);
        return pred();
    };
    ASSERT_TRUE(within([&] { return clearing.SleepingWriters() == 1; }));
    clearing.SetClear(true);
    EXPECT_TRUE(within([&] { return asleep.load() != -100; })) << "the writer slept on";
    clearing.Unusable();  // frees a writer that slept on
    sleeper.join();
    EXPECT_EQ(asleep.load(), MagicRingBuffer::kDropped);
}

// A packet: writer id, sequence, random length, bytes, CRC-32 of the rest.
//   0  u16 writer   2  u32 sequence   6  bytes ...   end-4  u32 crc
constexpr int kHeader = 6;

int MakePacket(char* out, uint16_t writer, uint32_t sequence, std::mt19937& random)
{
    int size = kHeader + 4 + static_cast<int>(random() % (kBucket - kHeader - 4 + 1));
    std::memcpy(out, &writer, 2);
    std::memcpy(out + 2, &sequence, 4);
    for (int i = kHeader; i < size - 4; ++i)
        out[i] = static_cast<char>(random());
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(size - 4)));
    std::memcpy(out + size - 4, &crc, 4);
    return size;
}

struct StressCase {
    int writers;
    bool clearing;
    const char* name;
};

class RingStressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingStressTest, EveryPacketArrivesWholeAndInOrder)
{
    const StressCase c = GetParam();
    // Every full ring is a hand-over between threads: on a machine whose
    // cores are busy each one waits for a time slice, so the count is kept
    // small enough to finish there too.
    const int per_writer = 4000 / c.writers;
    MagicRingBuffer ring(kBucket);
    ring.SetClear(c.clearing);
    std::vector<std::atomic<int>> written(c.writers), dropped(c.writers);
    std::atomic<int> finished{0};

    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w) * 7919u + 1);
            char packet[kBucket];
            for (int s = 0; s < per_writer; ++s) {
                int size = MakePacket(packet, static_cast<uint16_t>(w), static_cast<uint32_t>(s), random);
                int r = ring.WriteBucket(packet, size, static_cast<unsigned>(s));
                if (r == size)
                    ++written[w];
                else if (r == MagicRingBuffer::kDropped)
                    ++dropped[w];
                else
                    ADD_FAILURE() << "write result " << r;
            }
            ++finished;
        });
    }

    Reader reader(ring);
    std::vector<int64_t> last(c.writers, -1);
    std::vector<int> received(c.writers, 0);
    std::mt19937 pause(99);
    int bad = 0;
    // A livelock shows as a long stretch without a packet; a slow machine
    // only makes the stretches between packets longer.
    auto last_packet = std::chrono::steady_clock::now();
    for (;;) {
        int n = ring.ReadBucket(reader.buckets);
        if (n == MagicRingBuffer::kReadTimeout) {
            if (finished.load() == c.writers)
                break;
            if (std::chrono::steady_clock::now() - last_packet > 30s) {
                ADD_FAILURE() << "no packet for 30 s while writers were still writing: a livelock";
                ring.Unusable();  // lets the writers end
                break;
            }
            continue;
        }
        last_packet = std::chrono::steady_clock::now();
        if (n <= 0 || n > 8) {
            ADD_FAILURE() << "read result " << n;
            ring.Unusable();  // lets the writers end
            break;
        }
        for (int i = 0; i < n; ++i) {
            const _Bucket& b = reader.buckets[i];
            if (b.size < static_cast<uint32_t>(kHeader + 4)) {
                ++bad;
                continue;
            }
            uint16_t w;
            uint32_t sequence, crc;
            std::memcpy(&w, b.data, 2);
            std::memcpy(&sequence, b.data + 2, 4);
            std::memcpy(&crc, b.data + b.size - 4, 4);
            if (crc != static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data), b.size - 4)) ||
                w >= c.writers || b.timeout != sequence) {
                ++bad;
                continue;
            }
            // Per writer strictly increasing; without clearing, gap-free.
            if (static_cast<int64_t>(sequence) <= last[w] ||
                (!c.clearing && static_cast<int64_t>(sequence) != last[w] + 1)) {
                ++bad;
            }
            last[w] = sequence;
            ++received[w];
        }
        // Now and then a slow reader, so that the ring fills up.
        if (pause() % 64 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pause() % 2000));
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(bad, 0) << "corrupt, stale, repeated or out-of-order packets";
    for (int w = 0; w < c.writers; ++w) {
        EXPECT_EQ(written[w] + dropped[w], per_writer) << "writer " << w;
        EXPECT_EQ(received[w], written[w].load()) << "writer " << w;
        if (!c.clearing) {
            EXPECT_EQ(dropped[w], 0) << "writer " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, RingStressTest,
                         ::testing::Values(StressCase{1, false, "OneWriter"}, StressCase{4, false, "FourWriters"},
                                           StressCase{16, false, "SixteenWriters"},
                                           StressCase{1, true, "OneWriterClearing"},
                                           StressCase{4, true, "FourWritersClearing"},
                                           StressCase{16, true, "SixteenWritersClearing"}),
                         [](const ::testing::TestParamInfo<StressCase>& info) { return info.param.name; });

// The control queue beside the ring: what the peer's messages queue there
// stays bounded however many come. A keep-alive answer or request waiting
// stands for the later ones, a quality event waiting takes the newest
// level in its place, acknowledgements wait one each up to their bound;
// the order of what waits is kept.
TEST(ControlQueueTest, EachKindWaitsWithinItsBound)
{
    using Queue = SafeQueue<char>;
    Queue q;
    auto push = [&](const std::string& bytes, ControlKind kind) { return q.push(bytes.data(), bytes.size(), kind); };
    auto pop = [&] {
        auto block = q.pop();
        return block ? std::string(block->begin(), block->end()) : std::string("(none)");
    };

    EXPECT_EQ(push("ack-in", ControlKind::kAnswer), Queue::kQueued);
    EXPECT_EQ(push("pong", ControlKind::kKeepAliveAnswer), Queue::kQueued);
    EXPECT_EQ(push("qos-3", ControlKind::kQualityEvent), Queue::kQueued);
    EXPECT_EQ(push("ping", ControlKind::kKeepAliveRequest), Queue::kQueued);
    for (int i = 0; i < 10000; ++i) {
        EXPECT_EQ(push("pong", ControlKind::kKeepAliveAnswer), Queue::kMerged);
        EXPECT_EQ(push("ping", ControlKind::kKeepAliveRequest), Queue::kMerged);
    }
    EXPECT_EQ(push("qos-5", ControlKind::kQualityEvent), Queue::kReplaced);
    EXPECT_EQ(push("ack-out", ControlKind::kAnswer), Queue::kQueued);
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(pop(), "ack-in");
    EXPECT_EQ(pop(), "pong");
    // The answer taken for writing no longer stands for the next request's.
    EXPECT_EQ(push("pong", ControlKind::kKeepAliveAnswer), Queue::kQueued);
    EXPECT_EQ(pop(), "qos-5");
    EXPECT_EQ(pop(), "ping");
    EXPECT_EQ(pop(), "ack-out");
    EXPECT_EQ(pop(), "pong");
    EXPECT_EQ(pop(), "(none)");

    for (size_t i = 0; i < Queue::kMaxAnswers; ++i)
        ASSERT_EQ(push("ack", ControlKind::kAnswer), Queue::kQueued);
    EXPECT_EQ(push("ack", ControlKind::kAnswer), Queue::kRefused);
    // The other kinds still have their place beside a full share of answers.
    EXPECT_EQ(push("pong", ControlKind::kKeepAliveAnswer), Queue::kQueued);
    EXPECT_EQ(q.size(), Queue::kMaxAnswers + 1);
    EXPECT_EQ(pop(), "ack");
    EXPECT_EQ(push("ack", ControlKind::kAnswer), Queue::kQueued);
}

}  // namespace
