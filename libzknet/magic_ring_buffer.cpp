#include "magic_ring_buffer.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Writers first yield a few times (a full ring usually drains within a
// batch), then sleep until the reader commits.
constexpr int kYieldsBeforeSleep = 8;

}  // namespace

MagicRingBuffer::MagicRingBuffer(unsigned bucket_size) : MagicRingBuffer(8, bucket_size) {}

MagicRingBuffer::MagicRingBuffer(unsigned capacity, unsigned bucket_size)
    : capacity_(capacity), bucket_size_(bucket_size)
{
    Init();
}

MagicRingBuffer::~MagicRingBuffer() { Finally(); }

void MagicRingBuffer::Init()
{
    buckets_.assign(capacity_, _Bucket{});
    for (_Bucket& b : buckets_)
        b.data = new char[bucket_size_]();
    Usable();
}

void MagicRingBuffer::Finally()
{
    Unusable();
    for (_Bucket& b : buckets_)
        delete[] b.data;
    buckets_.clear();
}

void MagicRingBuffer::Reset()
{
    publish_index_.store(-1);
    claim_index_.store(-1);
    read_commit_index_.store(0);
    read_index_ = 0;
    clear_.store(false);
    Finally();
    Init();
}

void MagicRingBuffer::Usable() { usable_.store(1); }

void MagicRingBuffer::Unusable()
{
    usable_.store(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cond_.notify_all();
    }
    WakeWriters();
}

void MagicRingBuffer::SetClear(bool on)
{
    clear_.store(on);
    // Writers asleep on a full ring drop their packets now.
    if (on)
        WakeWriters();
}

void MagicRingBuffer::SetTimeWaitting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    kicked_ = true;
    cond_.notify_all();
}

void MagicRingBuffer::WakeWriters()
{
    room_.fetch_add(1);
    room_.notify_all();
}

int MagicRingBuffer::WriteBucket(const char* data, int size, unsigned timeout)
{
    if (size < 0 || static_cast<uint32_t>(size) > bucket_size_ || (size > 0 && data == nullptr))
        return kUnusable;

    // Claim a position only when its bucket is free: a packet dropped in
    // clearing mode then leaves no gap in the positions.
    int64_t p;
    for (int spins = 0;; ++spins) {
        if (!IsUsable())
            return kUnusable;
        uint32_t room_seen = room_.load();
        int64_t claimed = claim_index_.load();
        p = claimed + 1;
        if (p - static_cast<int64_t>(capacity_) < read_commit_index_.load()) {
            if (claim_index_.compare_exchange_weak(claimed, p))
                break;
            continue;
        }
        if (clear_.load())
            return kDropped;
        if (spins < kYieldsBeforeSleep) {
            std::this_thread::yield();
            continue;
        }
        // Sleep until a read commits, clearing mode comes on or the ring
        // becomes unusable; the checks above ran after room_seen was taken,
        // so no signal is missed.
        sleeping_writers_.fetch_add(1);
        room_.wait(room_seen);
        sleeping_writers_.fetch_sub(1);
    }

    _Bucket& bucket = buckets_[static_cast<uint64_t>(p) & (capacity_ - 1)];
    if (size > 0)
        std::memcpy(bucket.data, data, static_cast<size_t>(size));
    bucket.size = static_cast<uint32_t>(size);
    bucket.timeout = timeout;

    // Publish in claim order: wait for the predecessor (a writer that is
    // copying right now), unless the ring stops being usable meanwhile.
    while (publish_index_.load() != p - 1) {
        if (!IsUsable()) {
            std::lock_guard<std::mutex> lock(mutex_);
            cond_.notify_all();
            return kUnusable;
        }
        std::this_thread::yield();
    }
    publish_index_.store(p);
    if (reader_waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        cond_.notify_all();
    }
    return size;
}

int64_t MagicRingBuffer::WaitFor()
{
    if (publish_index_.load() >= read_index_)
        return publish_index_.load();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        if (publish_index_.load() >= read_index_)
            return publish_index_.load();
        if (!IsUsable())
            return kUnusable;
        if (kicked_) {
            // A wake-up that came before this wait counts as well.
            kicked_ = false;
            return kReadTimeout;
        }
        reader_waiting_.store(true);
        if (publish_index_.load() >= read_index_) {
            reader_waiting_.store(false);
            return publish_index_.load();
        }
        std::cv_status status = cond_.wait_until(lock, deadline);
        reader_waiting_.store(false);
        if (status == std::cv_status::timeout && publish_index_.load() < read_index_ && !kicked_)
            return kReadTimeout;
    }
}

void MagicRingBuffer::CommitRead(int64_t consumed)
{
    read_index_ = consumed;
    read_commit_index_.store(consumed);
    WakeWriters();
}

int MagicRingBuffer::ReadBucket(std::vector<_Bucket>& out)
{
    int64_t r = WaitFor();
    if (r < 0)
        return static_cast<int>(r);
    int64_t n = r - read_index_ + 1;
    if (n > static_cast<int64_t>(out.size()))
        n = static_cast<int64_t>(out.size());  // never happens: writers stay capacity_ ahead at most
    for (int64_t i = 0; i < n; ++i) {
        const _Bucket& from = buckets_[static_cast<uint64_t>(read_index_ + i) & (capacity_ - 1)];
        _Bucket& to = out[static_cast<size_t>(i)];
        if (from.size > 0)
            std::memcpy(to.data, from.data, from.size);
        to.size = from.size;
        to.timeout = from.timeout;
    }
    CommitRead(read_index_ + n);
    if (n < static_cast<int64_t>(out.size()))
        out[static_cast<size_t>(n)].size = 0;
    return static_cast<int>(n);
}

int MagicRingBuffer::ReadBucket(char* buf, int size, unsigned& timeout)
{
    int64_t r = WaitFor();
    if (r < 0)
        return static_cast<int>(r);
    const _Bucket& from = buckets_[static_cast<uint64_t>(read_index_) & (capacity_ - 1)];
    if (buf == nullptr || size < static_cast<int>(from.size))
        return kUnusable;
    if (from.size > 0)
        std::memcpy(buf, from.data, from.size);
    int result = static_cast<int>(from.size);
    timeout = from.timeout;
    CommitRead(read_index_ + 1);
    return result;
}
