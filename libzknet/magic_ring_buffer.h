// MagicRingBuffer: the bounded queue between the threads that produce one
// path's outgoing packets and the path's single write thread. A fixed number
// of fixed-size buckets (a power of two, 8 for a path) allocated once;
// writers take no lock and are published strictly in the order they claimed
// their positions; the reader takes every ready packet in one call and
// sleeps on a condition variable in 100 ms slices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct _Bucket {
    char* data = nullptr;  // bucket_size bytes of storage
    uint32_t size = 0;     // bytes of the packet held
    uint32_t timeout = 0;  // the writer's time-out, carried to the reader
};

class MagicRingBuffer {
public:
    static constexpr int kDropped = -99;        // clearing mode, ring full: the packet is not stored
    static constexpr int kUnusable = -1;        // the ring was made unusable (or the packet does not fit)
    static constexpr int kReadTimeout = -1000;  // nothing ready within 100 ms

    explicit MagicRingBuffer(unsigned bucket_size);
    MagicRingBuffer(unsigned capacity, unsigned bucket_size);
    ~MagicRingBuffer();
    MagicRingBuffer(const MagicRingBuffer&) = delete;
    MagicRingBuffer& operator=(const MagicRingBuffer&) = delete;

    // Allocation and reset run only while no writer or reader is active.
    void Init();
    void Finally();
    void Reset();

    void Usable();
    // Final for a running path: writers get -1, waiting writers stop waiting,
    // the reader drains what was published and then gets -1.
    void Unusable();
    bool IsUsable() const { return usable_.load() != 0; }
    // Clearing mode: a writer that finds the ring full drops its packet,
    // also one already asleep on the full ring (it is woken).
    void SetClear(bool on);
    bool IsClearing() const { return clear_.load(); }
    // Wakes the reader: a read waiting for packets (or the next one to wait)
    // returns -1000 at once.
    void SetTimeWaitting();

    uint32_t BucketSize() const { return bucket_size_; }
    // Writers asleep on a full ring right now.
    int SleepingWriters() const { return sleeping_writers_.load(); }
    uint64_t Capacity() const { return capacity_; }

    // Stores one packet: its size; -99 dropped in clearing mode; -1 when the
    // ring is unusable or the packet is longer than a bucket (nothing claimed).
    int WriteBucket(const char* data, int size, unsigned timeout);
    // Copies every ready packet, in claim order, into the caller's records
    // (capacity_ of them, each with bucket_size_ bytes of storage): their
    // count; -1 unusable and drained; -1000 nothing within 100 ms.
    int ReadBucket(std::vector<_Bucket>& buckets);
    // The next ready packet into buf (at least bucket_size_ bytes): its size
    // and time-out; -1; -1000.
    int ReadBucket(char* buf, int size, unsigned& timeout);

private:
    // Waits until a position at or after read_index_ is published: the last
    // one published; -1 or -1000.
    int64_t WaitFor();
    void CommitRead(int64_t consumed);
    void WakeWriters();

    uint64_t capacity_;
    uint32_t bucket_size_;
    std::atomic<int64_t> usable_{0};
    std::atomic<int64_t> publish_index_{-1};
    std::atomic<int64_t> claim_index_{-1};
    std::atomic<int64_t> read_commit_index_{0};
    int64_t read_index_ = 0;
    std::condition_variable cond_;
    std::mutex mutex_;
    std::vector<_Bucket> buckets_;
    std::atomic<bool> clear_{false};

    // The reader announces its sleep so that a writer publishing meanwhile
    // takes the mutex before waking it: no wake-up is lost.
    std::atomic<bool> reader_waiting_{false};
    bool kicked_ = false;  // SetTimeWaitting since the last wait, under mutex_
    // Bumped whenever room may have appeared (a read committed, the ring
    // became unusable), for writers that sleep on a full ring.
    std::atomic<uint32_t> room_{0};
    std::atomic<int> sleeping_writers_{0};
};
