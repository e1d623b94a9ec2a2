#include "Platform.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

int closesocket(int fd)
{
    return ::close(fd);
}

void Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}

namespace zkbasenet {

long long toMilliseconds(int sec, int usec)
{
    // Rounded up: a wait of a few microseconds is still a wait, not a poll
    // that gives up at once.
    return (sec > 0 ? (long long)sec * 1000 : 0) + (usec > 0 ? (usec + 999LL) / 1000 : 0);
}

int pollTimeoutLeft(std::chrono::steady_clock::time_point deadline, long long timeoutMs)
{
    if (timeoutMs < 0) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? int(left > 0x7fffffff ? 0x7fffffff : left) : 0;
}

int waitFor(int fd, short events, long long timeoutMs)
{
    if (fd < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int r = ::poll(&pfd, 1, pollTimeoutLeft(deadline, timeoutMs));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r > 0 && (pfd.revents & POLLNVAL)) {
            return -1;
        }
        return r;
    }
}

int FdSlot::get() const
{
    std::lock_guard lock(mutex_);
    return closing_ ? -1 : fd_;
}

void FdSlot::set(int fd)
{
    hold(fd, true);
}

void FdSlot::lend(int fd)
{
    hold(fd, false);
}

// A close under way decides about the descriptor it began with; the new one
// is taken after it, so that close never forgets or closes it.
void FdSlot::hold(int fd, bool owned)
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !closing_; });
    fd_ = fd;
    owned_ = owned;
}

bool FdSlot::adopt(int fd)
{
    std::lock_guard lock(mutex_);
    if (closing_ || fd < 0 || fd_ != fd) {
        return false;
    }
    owned_ = true;
    return true;
}

int FdSlot::release()
{
    if (testHook_.load()) {
        int held;
        {
            std::lock_guard lock(mutex_);
            held = fd_;
        }
        callTestHook(Moment::kReleasing, held);
    }
    std::lock_guard lock(mutex_);
    const int fd = fd_;
    fd_ = -1;
    owned_ = true;
    return fd;
}

bool FdSlot::close()
{
    std::unique_lock lock(mutex_);
    if (fd_ < 0 || closing_) {
        return false;
    }
    const int fd = fd_;
    closing_ = true;
    callTestHook(Moment::kShuttingDown, fd);
    // Wakes threads blocked in recv, send, poll or accept on it. Under the
    // lock: a lender takes its descriptor back (release) only under it, so
    // the descriptor is still the one this slot held, never a number its
    // owner closed meanwhile and the system gave to another socket.
    ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return borrowers_ == 0; });
    // Released meanwhile (a lender took its descriptor back) or only lent:
    // the descriptor is not ours to close.
    const bool ours = fd_ == fd && owned_;
    if (ours) {
        closesocket(fd);
    }
    fd_ = -1;
    owned_ = true;
    closing_ = false;
    idle_.notify_all();
    lock.unlock();
    callTestHook(Moment::kClosed, fd);
    return ours;
}

FdSlot::Use::Use(FdSlot& slot) : slot_(&slot)
{
    std::lock_guard lock(slot.mutex_);
    if (!slot.closing_ && slot.fd_ >= 0) {
        fd_ = slot.fd_;
        ++slot.borrowers_;
    }
}

FdSlot::Use::~Use()
{
    if (fd_ < 0) {
        return;
    }
    std::lock_guard lock(slot_->mutex_);
    if (--slot_->borrowers_ == 0) {
        slot_->idle_.notify_all();
    }
}

}  // namespace zkbasenet
