// ClientLink: what a client's paths and handlers need of the client itself
// (its join state, the member count and the direct-path steps), shared with
// them so that a path still ending while its client goes (one the P2P event
// thread holds until the deletion stops it) finds the client gone instead of
// freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

class ZKNetCL;
class ZKVoiceNet;

// A thread of a path, and whether it is done: past its last line, its
// reference to the path given up. Joining a thread that is done waits for
// nothing but its exit.
struct PathThread {
    std::thread thread;
    std::atomic<bool> done{false};
};

class ClientLink {
public:
    enum JoinState { kJoining = 0, kJoined = 1, kDisjoining = 2, kIdle = 3 };

    explicit ClientLink(ZKNetCL* client) : client_(client) {}

    // The client's join state: 3 idle, 0 joining, 1 joined, 2 disjoining.
    std::atomic<int> join_state{kIdle};
    // Idle or disjoining, also once the client is gone.
    bool IsDisjoinOrIng() const
    {
        int state = join_state.load();
        return state == kIdle || state == kDisjoining;
    }

    // Runs fn(client) while the client exists; false when it is gone. fn
    // must not run With again on the same thread.
    template <typename F> bool With(F&& fn)
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (client_ == nullptr)
            return false;
        fn(*client_);
        return true;
    }
    // The client goes away: waits for calls in progress, none come after.
    void Detach()
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        client_ = nullptr;
        join_state.store(kIdle);
    }

    // The client's voice codec, one for all its paths (a direct path added
    // later codes and decodes with it too); empty while coding is off.
    std::shared_ptr<ZKVoiceNet> VoiceCodec()
    {
        std::lock_guard<std::mutex> lock(codec_mutex_);
        return codec_;
    }
    void SetVoiceCodec(std::shared_ptr<ZKVoiceNet> codec)
    {
        {
            std::lock_guard<std::mutex> lock(codec_mutex_);
            codec_.swap(codec);
        }
        // The codec replaced is released here, outside the lock.
    }

    // A path's thread let go on itself (a path stopped or dropped by a
    // call made on its own thread cannot wait for that thread): kept until
    // it is done and then joined by the next thread that leaves one or
    // reaps them, or by the client's deletion, so that no thread of the
    // client outlives it and no ended thread keeps its stack. What is kept
    // is a thread still at work (inside a callback) or one just done. Once
    // the client has joined what was left, a thread is let go alone.
    void LeaveThread(std::shared_ptr<PathThread> thread)
    {
        std::vector<std::shared_ptr<PathThread>> done;
        {
            std::lock_guard<std::mutex> lock(left_mutex_);
            if (closed_) {
                thread->thread.detach();
                return;
            }
            TakeDone(done);
            left_.push_back(std::move(thread));
        }
        for (auto& t : done)
            t->thread.join();
    }
    // Joins the threads left so far that are done (from any thread but
    // theirs): joining them waits for nothing but their exit.
    void ReapLeftThreads()
    {
        std::vector<std::shared_ptr<PathThread>> done;
        {
            std::lock_guard<std::mutex> lock(left_mutex_);
            TakeDone(done);
        }
        for (auto& t : done)
            t->thread.join();
    }
    // Joins every thread left so far (from a thread that is none of them)
    // and lets later ones go alone.
    void JoinLeftThreads()
    {
        std::vector<std::shared_ptr<PathThread>> left;
        {
            std::lock_guard<std::mutex> lock(left_mutex_);
            closed_ = true;
            left.swap(left_);
        }
        for (auto& t : left)
            t->thread.join();
    }
    ~ClientLink()
    {
        for (auto& t : left_)
            if (t->thread.joinable())
                t->thread.detach();
    }

private:
    // Moves the threads left that are done, other than the calling one,
    // into done (left_mutex_ held).
    void TakeDone(std::vector<std::shared_ptr<PathThread>>& done)
    {
        const std::thread::id self = std::this_thread::get_id();
        auto keep = std::remove_if(left_.begin(), left_.end(), [&](const std::shared_ptr<PathThread>& t) {
            const bool take = t->done.load() && t->thread.get_id() != self;
            if (take)
                done.push_back(t);
            return take;
        });
        left_.erase(keep, left_.end());
    }

    std::shared_mutex mutex_;
    ZKNetCL* client_;
    std::mutex codec_mutex_;
    std::shared_ptr<ZKVoiceNet> codec_;
    std::mutex left_mutex_;
    std::vector<std::shared_ptr<PathThread>> left_;
    bool closed_ = false;
};

// Which client's join mutex and P2P mutex the calling thread holds. A thread
// holding one raises host callbacks there (the connected states, the join's
// exception). A call from such a callback that would wait for the same
// mutex, or stop or join a path whose threads may wait for it, is refused at
// once instead of hanging, and path lookups on it leave dead paths for
// another thread to prune.
class HeldLock {
public:
    enum Kind { kJoinMutex, kP2PMutex };

    // Marks the calling thread as holding that mutex of the client with
    // this id until Release or the end of the scope.
    HeldLock(Kind kind, unsigned long client) : slot_(Slot(kind)), previous_(slot_) { slot_ = client; }
    ~HeldLock() { Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void Release()
    {
        if (released_)
            return;
        released_ = true;
        slot_ = previous_;
    }

    static bool Holds(Kind kind, unsigned long client) { return client != 0 && Slot(kind) == client; }

private:
    static unsigned long& Slot(Kind kind)
    {
        static thread_local unsigned long join = 0;
        static thread_local unsigned long p2p = 0;
        return kind == kJoinMutex ? join : p2p;
    }

    unsigned long& slot_;
    unsigned long previous_;
    bool released_ = false;
};
