// SafeQueue: a first-in-first-out queue of byte blocks under one mutex (a
// path's control packets: keep-alive answers, acknowledgements, quality
// events). push copies the block; pop hands the oldest one over.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

template <typename T> class SafeQueue {
public:
    void push(const T* data, size_t len)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(data, data + len);
    }
    // The oldest block, or nothing when the queue is empty.
    std::optional<std::vector<T>> pop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return std::nullopt;
        std::vector<T> block = std::move(queue_.front());
        queue_.pop_front();
        return block;
    }
    bool empty()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty();
    }

private:
    std::mutex mutex_;
    std::deque<std::vector<T>> queue_;
};
