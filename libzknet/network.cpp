#include "network.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before deadline, at least 0.
long long Left(Clock::time_point deadline)
{
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? left : 0;
}

}  // namespace

const char* TypeToStr(NETWORK_TYPE type)
{
    switch (type) {
    case P2P:
        return "P2P";
    case RELAY:
        return "RELAY";
    default:
        return "UNKNOWN";
    }
}

// ---- the gate ----------------------------------------------------------------------

Network::Use::Use(Network& network) : network_(network)
{
    std::lock_guard<std::mutex> lock(network.gate_mutex_);
    ok_ = !network.closing_;
    if (ok_)
        ++network.users_;
}

Network::Use::~Use()
{
    if (!ok_)
        return;
    std::lock_guard<std::mutex> lock(network_.gate_mutex_);
    if (--network_.users_ == 0)
        network_.gate_idle_.notify_all();
}

bool Network::BeginClose(int& fd)
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    if (closing_ || fd_ < 0)
        return false;
    closing_ = true;
    fd = fd_;
    return true;
}

void Network::FinishClose(int fd, bool close_fd)
{
    {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        gate_idle_.wait(lock, [this] { return users_ == 0; });
    }
    tls_.Close();
    if (fd >= 0 && close_fd)
        close(fd);
    std::lock_guard<std::mutex> lock(gate_mutex_);
    fd_ = -1;
    closing_ = false;
}

bool Network::Adopt(int fd)
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    if (closing_) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (fd_ >= 0 && fd_ != fd)
        close(fd_);
    fd_ = fd;
    return true;
}

bool Network::Release(int fd)
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    if (fd_ != fd || closing_)
        return fd_ != fd;
    fd_ = -1;
    return true;
}

int Network::WriteTimeout()
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    return write_timeout_ms_;
}

int Network::ReadTimeout()
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    return read_timeout_ms_;
}

int Network::GetSocket()
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    return fd_;
}

bool Network::IsOpen() { return GetSocket() != -1; }

bool Network::ShutDown(int& fd)
{
    if (!BeginClose(fd)) {
        // Nothing open yet: still break a wait that is about to begin.
        tls_.Wake();
        return false;
    }
    shutdown(fd, SHUT_RDWR);
    tls_.Wake();
    return true;
}

int Network::Disconnect()
{
    int fd;
    if (!ShutDown(fd))
        return -1;
    FinishClose(fd);
    return 0;
}

void Network::SetTimeout(int write_timeout_ms, int read_timeout_ms)
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    write_timeout_ms_ = write_timeout_ms;
    read_timeout_ms_ = read_timeout_ms;
}

const char* Network::GetErrorStr(int code) { return code == -30592 ? "error " : nullptr; }

// ---- ending after sending ---------------------------------------------------------------

long long Network::QueuedInSocket(int fd)
{
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

long long Network::UnreadInSocket(int fd)
{
    int unread = 0;
    return ioctl(fd, SIOCINQ, &unread) == 0 ? unread : -1;
}

long long Network::BytesTaken()
{
    Use use(*this);
    const int fd = GetSocket();
    if (!use || fd < 0)
        return -1;
    // The count handed over first: a send between the two readings is then
    // in the queue too, and takes nothing away from what the peer took.
    // Read the other way round it counted as taken.
    const std::int64_t sent = std::atomic_ref<std::int64_t>(bytes_sent_).load(std::memory_order_relaxed);
    const long long queued = QueuedInSocket(fd);
    if (queued < 0)
        return -1;
    return sent - queued;
}

long long Network::BytesQueued()
{
    Use use(*this);
    const int fd = GetSocket();
    if (!use || fd < 0)
        return 0;
    const long long queued = QueuedInSocket(fd);
    return queued > 0 ? queued : 0;
}

void Network::BoundUnsent(int bytes)
{
    Use use(*this);
    const int fd = GetSocket();
    // Not for every socket (a socket pair of a test has no such option).
    if (use && fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes));
}

bool Network::EndAfterSending(int idle_limit_ms, int end_wait_ms, Clock::time_point deadline,
                              const std::atomic<bool>* reader, bool leave_to_reader)
{
    {
        Use use(*this);
        const int fd = GetSocket();
        if (use && fd >= 0 && Clock::now() < deadline && shutdown(fd, SHUT_WR) == 0) {
            // Nothing is written any more: the queue only shrinks while the
            // peer takes it.
            const std::atomic_ref<std::int64_t> received(bytes_received_);
            long long queued = QueuedInSocket(fd);
            std::int64_t read = received.load(std::memory_order_relaxed);
            Clock::time_point moved = Clock::now();
            Clock::time_point all_taken{};
            char sink[4096];
            for (;;) {
                const Clock::time_point now = Clock::now();
                const long long left = QueuedInSocket(fd);
                if (left < 0)
                    break;
                if (left < queued) {
                    queued = left;
                    moved = now;
                }
                if (reader != nullptr && received.load(std::memory_order_relaxed) > read) {
                    read = received.load(std::memory_order_relaxed);
                    moved = now;
                }
                // While waiting for the peer's end, the peer's bytes that
                // this side's reader has not read yet (its host is slow in
                // a callback) are movement too: the peer did its part, and
                // closing now would lose them. Not while the peer has yet to
                // take this side's bytes: that wait is the peer's to end.
                if (reader != nullptr && left == 0 && UnreadInSocket(fd) > 0)
                    moved = now;
                if (left == 0) {
                    if (all_taken == Clock::time_point{})
                        all_taken = now;
                    if (reader != nullptr && !reader->load())
                        break;  // the peer's end, read by the reader
                    const Clock::time_point from = reader != nullptr ? std::max(all_taken, moved) : all_taken;
                    if (now >= deadline)
                        break;
                    if (now - from >= std::chrono::milliseconds(end_wait_ms)) {
                        if (leave_to_reader)
                            return true;
                        break;
                    }
                } else if (now - moved >= std::chrono::milliseconds(idle_limit_ms)) {
                    ZKLOG_W(id_, "%s end: the peer took nothing of %lld bytes within %d ms", TypeToStr(type_), left,
                            idle_limit_ms);
                    break;
                } else if (now >= deadline) {
                    ZKLOG_W(id_, "%s end: %lld bytes not taken when the stop's time ran out", TypeToStr(type_), left);
                    break;
                }
                const long long wait = std::min<long long>(20, Left(deadline) + 1);
                if (reader != nullptr) {
                    {
                        // Nothing here wakes on another thread's Disconnect.
                        std::lock_guard<std::mutex> lock(gate_mutex_);
                        if (closing_)
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                    continue;
                }
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(wait)) <= 0)
                    continue;
                const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0)
                    break;  // the peer's end
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    break;
            }
        }
    }
    Disconnect();
    return false;
}

// ---- reading -------------------------------------------------------------------------

int Network::Read(unsigned char* buf, unsigned len, int timeout_ms)
{
    unsigned got = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    while (got < len) {
        int r = ReadSome(buf + got, len - got, got == 0 ? timeout_ms : static_cast<int>(Left(deadline)));
        if (r <= 0)
            return r;
        got += static_cast<unsigned>(r);
    }
    return static_cast<int>(len);
}

int Network::ReadData(ByteBuf& buf, FixedPacker& fixed, int timeout_ms)
{
    try {
        int message_limit;
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            message_limit = read_timeout_ms_ > 0 ? read_timeout_ms_ : 10000;
        }
        const int start = buf.WriterIndex();
        buf.EnsureWritable(FixedPacker::PacketSize());

        // The first bytes of the header: the caller's wait.
        int r = ReadSome(reinterpret_cast<unsigned char*>(buf.WritableArray()), FixedPacker::LeastPacketSize(),
                         timeout_ms);
        if (r == kTimeout)
            return kTimeout;
        if (r == 0)
            return 0;  // the peer's end, where a message would begin
        if (r < 0)
            return -1;
        buf.AddWriterIndex(r);

        // From here on the message must arrive whole within the read time-out.
        const auto deadline = Clock::now() + std::chrono::milliseconds(message_limit);
        auto more = [&](int count) {
            while (count > 0) {
                long long left = Left(deadline);
                if (left <= 0)
                    return false;
                int n = ReadSome(reinterpret_cast<unsigned char*>(buf.WritableArray()), static_cast<unsigned>(count),
                                 static_cast<int>(left));
                if (n <= 0)
                    return false;
                buf.AddWriterIndex(n);
                count -= n;
            }
            return true;
        };
        if (!more(FixedPacker::LeastPacketSize() - (buf.WriterIndex() - start)))
            return -1;
        // One byte at a time until the remaining length is complete.
        for (;;) {
            buf.ReaderIndex(start);
            if (fixed.Unpack(buf))
                break;
            if (buf.WriterIndex() - start >= FixedPacker::PacketSize() || !more(1))
                return -1;
        }
        const int remaining = fixed.remaining_length();
        if (remaining <= 0)
            return buf.Length();
        if (remaining > kMaxMessageSize || remaining > buf.MaxWritableBytes()) {
            ZKLOG_W(id_, "ReadData: a message of %d bytes does not fit (%d)", remaining, buf.MaxWritableBytes());
            return -1;
        }
        buf.EnsureWritable(remaining);
        if (!more(remaining))
            return -1;
        return remaining;
    } catch (const std::exception& e) {
        // A header the packet layer refuses ("Invalid remaining_length") or a
        // buffer that cannot take the message: the stream cannot be trusted.
        ZKLOG_W(id_, "ReadData: %s", e.what());
        return -1;
    }
}
