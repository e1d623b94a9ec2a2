// The blocking socket wrapper every transport owns, and the session core's
// name resolution, local addresses and free-port probes.
//
// Most failures are reported twice: as a negative result and as a number
// left in the last-error store (RErrorCode). Waits use poll (descriptors
// above 1023 are fine), sends never raise SIGPIPE, and the byte counters are
// updated atomically (a transport is read on one thread and written on
// another).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/uio.h>

struct addrinfo;
struct sockaddr;

class CZKNetSocket {
public:
    CZKNetSocket();
    // Closes nothing: the owner closes the descriptors first.
    virtual ~CZKNetSocket();
    CZKNetSocket(const CZKNetSocket&) = delete;
    CZKNetSocket& operator=(const CZKNetSocket&) = delete;

    // Connection and data. A Close from another thread ends a Connect that
    // waits (it fails); Connectfd hands out a connection of its own and is
    // not ended by a Close.
    int Connect(const char* ip, int port, int seconds, int microseconds);
    int Connectfd(int* fd, const char* ip, int port, int seconds, int microseconds);
    void Setfd(int fd) { fd_.store(fd); }
    int Getfd() const { return fd_.load(); }
    int GetListenfd() const { return listenFd_.load(); }
    int IsReadable(int seconds, int microseconds);
    // IsReadable for milliseconds (negative: without limit).
    int IsReadableMs(int timeoutMs);
    int IsWriteable(int seconds, int microseconds);
    // True when the connection brings nothing more than what already waits
    // in it: the peer shut its side down or reset it (or none is open).
    // Never waits.
    bool HungUp();
    int Read(char* buffer, int capacity);
    // One receive of what is waiting, never blocking: the count, 0 when the
    // peer closed, -2 when nothing is waiting, -1 on error.
    int ReadNow(char* buffer, int capacity);
    int ReadExact(char* buffer, int length, int seconds, int microseconds);
    int ReadExactMs(char* buffer, int length, int timeoutMs);
    int WriteExact(const char* buffer, int length);
    // Sends every byte of the pieces in order with as few sends as the
    // socket takes (the pieces are consumed): 0, or -4 as WriteExact.
    int WriteVector(iovec* pieces, int count);
    int Listen(int port, const char* ip);
    int ListenIPv6(int port, const char* ip);
    int Accept(int seconds, int microseconds);
    // Wakes every thread blocked on the connected descriptor, waits until
    // they have left it, then closes it: the number is never reused under a
    // reader's feet.
    void Close();
    // Shuts the connected descriptor down without closing it.
    void Shutdown();
    // Lets go of a descriptor another wrapper owns: shuts it down (waking
    // this wrapper's readers and writers), waits until they have left and
    // forgets it without closing it. Returns the descriptor, or -1.
    int Release();
    // Closes the listener the same way: accepting threads are woken and
    // have left it before the descriptor is closed.
    void CloseAccept();
    int SetTcpNoDealyMode();
    void set_packet_send_size(long long* counter) { sendCounter_.store(counter); }
    void set_packet_recv_size(long long* counter) { recvCounter_.store(counter); }
    static int SetSocketOptBlockingMode(int fd);
    static int SetSocketOptNonBlockingMode(int fd);

    // Resolution and local addresses.
    int translateDnsToIP(const char* host, char* ipv4, int ipv4Capacity, char* ipv6, int ipv6Capacity);
    static int GetIpVersionFromIpAddress(const char* text);
    static int GetSocketInfoToIpString(int family, const sockaddr* address, int length, char* out, int capacity);
    int GetLocalIP(char* out, int version);
    int GetLocalIPv6(char* out) { return GetLocalIP(out, 6); }
    int GetLocalIP(char* ipv4, char* ipv6);
    int CheckLocalIP(char*, int) { return -1; }
    char* GetIpAddressBySocket(int fd, int capacity, char* out);
    int CheckUsablePort3(const char* ip, int port, int startPort);
    int CheckUsablePort3_IPv6(const char* ip, int port, int startPort);

    // Offered, not called by the library.
    int Init_winsock() { return 0; }
    int Init_winsock11() { return 0; }
    int Init_winsock22() { return 0; }
    int Socket(int* out, int version);
    static int GetAddressFamily(int version);
    int Listenfd(int fd, int port, const char* ip);
    int ListenfdIPv6(int fd, int port, const char* ip);
    int GetSocketInfoFromAddr(const char* host, int port, addrinfo** result);
    int portConnect(const char* host, int port);
    int wait_port(const char* host, int port, int tries);
    int PortReuse();
    int modSocket();
    int CheckUsablePort(const char* ip, int port);
    int CheckPortLange(const char* ip, int startPort) { return CheckUsablePort3(ip, 0, startPort); }
    int CheckPortLange_IPv6(const char* ip, int port);
    int CheckPortIPv6(const char* ip, int port);
    static void str2ipv6(const char* hex32, char* out);

    // Route-table and address files (tests point these elsewhere).
    static const char* routeFile;
    static const char* inet6File;

private:
    static void count(std::atomic<long long*>& counter, long n);
    int connectfd(int* fd, const char* ip, int port, int seconds, int microseconds, const uint64_t* closes);
    friend class FdUse;

    // The socket a Connect waits on (-1: none) and the count of Closes, so
    // that a Close during a Connect ends it.
    std::mutex connectLock_;
    int connectingFd_ = -1;
    uint64_t closes_ = 0;

    std::atomic<int> users_{0};
    std::atomic<int> fd_{-1};
    std::atomic<int> listenFd_{-1};
    std::atomic<int> listenUsers_{0};
    sockaddr_in listenAddress_{};
    std::atomic<long long*> sendCounter_{nullptr};
    std::atomic<long long*> recvCounter_{nullptr};
};

// Waits (bounded) until no thread counted in `users` is left.
void pd45WaitIdle(const std::atomic<int>& users);

// A read's answer when the wait for the rest of its data ran out.
constexpr int kPd45ReadTimedOut = -0x7ffffff0;

// The end of a call's time-out: every wait inside the call gets what is left
// of it. A negative time-out has no end.
class Pd45Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pd45Deadline(int timeoutMs)
        : bounded_(timeoutMs >= 0), end_(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))
    {
    }
    // Ends at `end`; Clock::time_point::max() has no end.
    static Pd45Deadline at(Clock::time_point end) { return Pd45Deadline(end != Clock::time_point::max(), end); }
    bool bounded() const { return bounded_; }
    Clock::time_point end() const { return bounded_ ? end_ : Clock::time_point::max(); }
    // The earlier of the two ends.
    Pd45Deadline sooner(const Pd45Deadline& other) const { return at(std::min(end(), other.end())); }
    // Milliseconds left, rounded up (a wait for them ends past the end,
    // never just before it): -1 without an end, else at least 0.
    int left() const
    {
        if (!bounded_)
            return -1;
        const long long ms = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return ms <= 0 ? 0 : ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }
    bool passed() const { return bounded_ && Clock::now() >= end_; }
    // `ownMs` (negative: no limit of its own) or what is left, whichever is
    // less.
    int within(int ownMs) const
    {
        const int rest = left();
        if (rest < 0)
            return ownMs;
        return ownMs < 0 || rest < ownMs ? rest : ownMs;
    }

private:
    Pd45Deadline(bool bounded, Clock::time_point end) : bounded_(bounded), end_(end) {}

    bool bounded_;
    Clock::time_point end_;
};

// Reads exactly `length` bytes within one deadline for the whole read (a
// peer that sends a byte now and then does not stretch it): each wait
// `readable(leftMs)` (0: -2, negative: -3), then one `read(at, n, leftMs)`
// (kPd45ReadTimedOut: -2; 0 or less: -1). 0 when done.
template <typename Readable, typename Reader>
int pd45ReadExactLoop(char* buffer, int length, const Pd45Deadline& deadline, Readable readable, Reader read)
{
    int done = 0;
    while (done < length) {
        const int ready = readable(deadline.left());
        if (ready == 0)
            return -2;
        if (ready < 0)
            return -3;
        const int n = read(buffer + done, length - done, deadline.left());
        if (n == kPd45ReadTimedOut)
            return -2;
        if (n <= 0)
            return -1;
        done += n;
    }
    return 0;
}

// Milliseconds of a seconds + microseconds time-out (microseconds rounded
// up, so a 1 us wait still waits); negative parts count as 0 and the sum
// stops at INT_MAX.
int pd45TimeoutMs(int seconds, int microseconds);
// poll() on one descriptor for `events`, retried on EINTR until the
// deadline; the poll result (> 0 ready, 0 time-out, < 0 error).
int pd45PollFor(int fd, short events, int timeoutMs);
