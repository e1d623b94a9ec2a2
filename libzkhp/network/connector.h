// The connect race: listen on the own private port, dial the peer's private
// candidates and, for a peer whose NAT maps endpoint-independently, its
// public address from the STUN connection's local port. One connection wins.
#pragma once

#include "../utils/candidates.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

typedef struct uv_tcp_s uv_tcp_t;

namespace libzkhp {

template <typename T>
class SafeQueue {
public:
    virtual ~SafeQueue() = default;
    virtual bool safe_push(T element)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(element));
        cond_.notify_one();
        return true;
    }
    virtual T safe_pop()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty())
            return T{};
        T element = std::move(queue_.front());
        queue_.pop_front();
        return element;
    }
    virtual bool safe_empty()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.empty();
    }
    // True when the time ran out with the queue still empty.
    virtual bool wait_for_enque(int ms)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (ms <= 0)
            return queue_.empty();
        return !cond_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !queue_.empty(); });
    }

protected:
    std::deque<T> queue_;
    std::condition_variable cond_;
    std::mutex mutex_;
};

// One connection that reached the race: which way it came, its descriptor,
// and for a private connection the listening end it was dialled to (the
// peer's address when we dialled, our own when we accepted), which both
// sides see alike.
struct RaceConnection {
    enum Way { Outgoing, Incoming, Direct };
    Way way = Outgoing;
    int fd = -1;
    std::chrono::steady_clock::time_point at;
    uint32_t listenAddress = 0;  // host byte order
    int listenPort = 0;
};

// The connections of one race in arrival order. Once the race is decided the
// queue is closed: later connections are refused and their owners close them.
// It takes at most kMaxIncoming connections accepted on the listener: an
// honest peer dials at most ten, and whoever reaches the listener must not
// make the process hold a descriptor for every connection it opens. The
// race's own dials (at most ten, and the direct one) are always taken, so a
// flood cannot crowd them out.
class UVHandleQue : public SafeQueue<std::shared_ptr<RaceConnection>> {
public:
    static constexpr size_t kMaxIncoming = 32;

    // Appends unless the queue is closed, or the connection came to the
    // listener and kMaxIncoming did before it; returns whether it did.
    bool offer(std::shared_ptr<RaceConnection> connection);
    // Starts a new race: empty and open.
    void reopen();
    // Closes the queue and hands out what it held.
    std::deque<std::shared_ptr<RaceConnection>> close();
    virtual void clear();

    template <typename Pred>
    void wait_until(std::chrono::steady_clock::time_point deadline, Pred pred)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        cond_.wait_until(guard, deadline, [&] { return pred(queue_); });
    }
    template <typename Fn>
    auto with_queue(Fn fn)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return fn(queue_);
    }

private:
    bool closed_ = false;
    size_t incoming_ = 0;
};

class AsyncConnector {
public:
    AsyncConnector() = default;
    virtual ~AsyncConnector() = default;
    // Runs one race; returns the winning connection's (non-blocking)
    // descriptor, which the caller owns, or -1 after about 3 s. The caller
    // on the leading side (the TLS client) must speak first on it: the other
    // side returns the connection those bytes arrive on, or -1 when none
    // came within 7 s of its first connection.
    int HolePunch(std::unique_ptr<Candidates> own, std::unique_ptr<Candidates> peer);

private:
    UVHandleQue queue_;
};

// Whether every entry of the first list is in the second.
bool CheckIfSameDevice(const std::vector<std::pair<std::string, int>>& first,
                       const std::vector<std::pair<std::string, int>>& second);

}  // namespace libzkhp
