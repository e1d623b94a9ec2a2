// Small platform helpers shared by the library's socket classes: the
// descriptor primitives, a bounded wait on one descriptor, and the slot that
// lets one thread close a descriptor while others are blocked on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Closes a descriptor; the close result.
int closesocket(int fd);
// Suspends the calling thread for the given milliseconds.
void Sleep(int milliseconds);

namespace zkbasenet {

// Waits until fd is ready for the poll events within timeoutMs (negative:
// without limit), retrying interrupted waits with the time left. Returns
// above 0 when ready, 0 on time-out, -1 on error.
int waitFor(int fd, short events, long long timeoutMs);
// sec/usec as milliseconds, microseconds rounded up (negative parts count as 0).
long long toMilliseconds(int sec, int usec);
// The poll time-out still left before deadline: -1 (no limit) when
// timeoutMs is negative, else the milliseconds left, at least 0.
int pollTimeoutLeft(std::chrono::steady_clock::time_point deadline, long long timeoutMs);

// The end of a call's time-out: every wait inside the call gets what is
// left of it, so the call as a whole ends in time however the peer spaces
// its bytes. A negative time-out has no end. With a wait limit as well,
// each wait for the peer (for a byte) gets at most that: a peer silent for
// the wait limit ends the call, one that keeps sending is ended at the end.
class Deadline {
public:
    explicit Deadline(long long timeoutMs, long long waitMs = -1)
        : timeoutMs_(timeoutMs),
          waitMs_(waitMs),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))
    {
    }
    static Deadline none() { return Deadline(-1); }
    bool bounded() const { return timeoutMs_ >= 0 || waitMs_ >= 0; }
    // Milliseconds the next wait may take: what is left of the whole (-1
    // without an end, else at least 0), at most the wait limit.
    long long left() const
    {
        const long long whole = pollTimeoutLeft(end_, timeoutMs_);
        if (waitMs_ < 0) {
            return whole;
        }
        return whole < 0 || whole > waitMs_ ? waitMs_ : whole;
    }

private:
    long long timeoutMs_;
    long long waitMs_;
    std::chrono::steady_clock::time_point end_;
};

// Reads n bytes in steps within one deadline: wait (isReadable(leftMs) above
// 0), then read(offset, count) of the rest. 0 when complete; -2 the time ran
// out, -3 a wait failed; a read of 0 or less ends it with that read's result
// in *failedRead and -1.
template <typename IsReadable, typename Read>
int readExactly(int n, const Deadline& deadline, IsReadable isReadable, Read read, int* failedRead = nullptr)
{
    int got = 0;
    while (got < n) {
        const int ready = isReadable(deadline.left());
        if (ready <= 0) {
            return ready == 0 ? -2 : -3;
        }
        const int r = read(got, n - got);
        if (r <= 0) {
            if (failedRead) {
                *failedRead = r;
            }
            return -1;
        }
        got += r;
    }
    return 0;
}

// Holds one descriptor for several threads. An operation borrows the
// descriptor through Use; close() shuts the descriptor down (waking every
// borrower blocked in the kernel), waits until all have returned it, and only
// then closes it, so a number is never closed or reused under a thread that
// is still using it.
//
// A descriptor that is only lent (a caller's, during the handshake that
// decides whether the library takes it) is shut down by close() but left
// open: it stays the caller's unless adopt() made it the slot's first.
class FdSlot {
public:
    FdSlot() = default;
    FdSlot(const FdSlot&) = delete;
    FdSlot& operator=(const FdSlot&) = delete;

    int get() const;
    // Takes fd as the slot's own, without closing a previous one (the caller
    // decides that). A close in progress on another thread ends first.
    void set(int fd);
    // Holds fd without owning it, as set() does otherwise.
    void lend(int fd);
    // Makes the lent fd the slot's own: false when it is no longer held or a
    // close has begun (the lender keeps it then).
    bool adopt(int fd);
    // Forgets the descriptor without closing it; returns it.
    int release();
    // Shut down, wait for borrowers, close (a lent descriptor is left open).
    // Returns false when none was held.
    bool close();

    // Test only: a function the slot calls at three moments, to hold a
    // thread there while a test makes a window wide. In close(),
    // kShuttingDown comes once the slot is closing, just before the
    // shutdown, with the slot's lock held (nothing can take the descriptor
    // back before the shutdown), and kClosed once the close is over; in
    // release(), kReleasing comes before the lock is taken. Null (the
    // default) calls nothing.
    enum class Moment { kShuttingDown, kClosed, kReleasing };
    using TestHook = void (*)(Moment moment, int fd);
    static void setTestHook(TestHook hook) { testHook_.store(hook); }

    class Use {
    public:
        explicit Use(FdSlot& slot);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        explicit operator bool() const { return fd_ >= 0; }
        int fd() const { return fd_; }

    private:
        FdSlot* slot_;
        int fd_ = -1;
    };

private:
    void hold(int fd, bool owned);
    static void callTestHook(Moment moment, int fd)
    {
        if (const TestHook hook = testHook_.load()) {
            hook(moment, fd);
        }
    }

    static inline std::atomic<TestHook> testHook_{nullptr};

    mutable std::mutex mutex_;
    // Signalled when the last borrower leaves and when a close ends.
    std::condition_variable idle_;
    int fd_ = -1;
    int borrowers_ = 0;
    bool owned_ = true;
    bool closing_ = false;
};

}  // namespace zkbasenet
