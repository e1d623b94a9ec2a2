// SafeQueue: a path's control packets waiting for its write thread
// (keep-alive requests and answers, acknowledgements of events, quality
// events), first in first out under one mutex. push copies the block; pop
// hands the oldest one over.
//
// How many come is up to the peer, so the queue is bounded by kind. A
// keep-alive answer or request already waiting stands for any that come
// after it (one answer shows this side alive, one request asks the same);
// a quality event waiting is replaced by the newer level, in its place;
// acknowledgements are owed one per event and wait each, up to
// kMaxAnswers, beyond which one is refused.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

enum class ControlKind { kAnswer, kKeepAliveAnswer, kKeepAliveRequest, kQualityEvent };

template <typename T> class SafeQueue {
public:
    static constexpr size_t kMaxAnswers = 1024;
    enum Pushed { kQueued, kMerged, kReplaced, kRefused };

    Pushed push(const T* data, size_t len, ControlKind kind = ControlKind::kAnswer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t& waiting = waiting_[static_cast<size_t>(kind)];
        if (kind == ControlKind::kAnswer) {
            if (waiting >= kMaxAnswers)
                return kRefused;
        } else if (waiting > 0) {
            if (kind != ControlKind::kQualityEvent)
                return kMerged;
            for (Block& b : queue_)
                if (b.kind == kind) {
                    b.bytes.assign(data, data + len);
                    return kReplaced;
                }
        }
        queue_.push_back(Block{kind, std::vector<T>(data, data + len)});
        ++waiting;
        return kQueued;
    }
    // The oldest block, or nothing when the queue is empty.
    std::optional<std::vector<T>> pop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return std::nullopt;
        Block block = std::move(queue_.front());
        queue_.pop_front();
        --waiting_[static_cast<size_t>(block.kind)];
        return std::move(block.bytes);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    bool empty()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty();
    }

private:
    struct Block {
        ControlKind kind;
        std::vector<T> bytes;
    };
    std::mutex mutex_;
    std::deque<Block> queue_;
    std::array<size_t, 4> waiting_{};
};
