// The plain BSD-socket helper every transport owns: one connected and one
// listening descriptor, blocking exact reads and writes, a connect with a
// time-out, IPv4/IPv6 listening, name resolution to text, the machine's own
// addresses and free-port searches. It logs nothing and answers with ints.
#pragma once

#include "Platform.h"

#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

class CZKNetSocket {
public:
    CZKNetSocket() = default;
    // Closes nothing: the owner decides (Close, CloseAccept).
    virtual ~CZKNetSocket() = default;
    CZKNetSocket(const CZKNetSocket&) = delete;
    CZKNetSocket& operator=(const CZKNetSocket&) = delete;

    int Init_winsock() { return 0; }
    int Init_winsock11() { return 0; }
    int Init_winsock22() { return 0; }

    int Getfd() const { return fd_.get(); }
    int GetListenfd() const { return listenFd_.get(); }
    void Setfd(int fd) { fd_.set(fd); }
    // Holds a caller's descriptor for a handshake without owning it: Close
    // shuts it down but leaves it open. Adoptfd makes it the object's own
    // (false when Close came first: it stays the caller's).
    void Lendfd(int fd) { fd_.lend(fd); }
    bool Adoptfd(int fd) { return fd_.adopt(fd); }
    // Forgets the connected descriptor without closing it; returns it.
    int Releasefd() { return fd_.release(); }
    // Borrows the connected descriptor for a call that uses its number
    // outside this class: Close waits until the borrow ends.
    zkbasenet::FdSlot::Use Borrow() { return zkbasenet::FdSlot::Use(fd_); }

    int Socket(int* out, int version);
    static int GetAddressFamily(int version);
    static int SetSocketOptNonBlockingMode(int fd);
    static int SetSocketOptBlockingMode(int fd);
    int PortReuse();
    int SetTcpNoDealyMode();
    int modSocket();
    void set_packet_send_size(std::uint64_t* counter) { sent_ = counter; }
    void set_packet_recv_size(std::uint64_t* counter) { received_ = counter; }
    int Close();
    int CloseAccept();

    int Read(char* buffer, int n);
    // One receive of what is waiting, never blocking: the count, 0 when the
    // peer closed, -2 when nothing is waiting, -1 on error.
    int ReadNow(char* buffer, int n);
    int ReadExact(char* buffer, int n, int sec, int usec);
    // ReadExact within what is left of a caller's deadline.
    int ReadExactWithin(char* buffer, int n, const zkbasenet::Deadline& deadline);
    int WriteExact(const char* buffer, int n);
    // Sends every byte of the pieces in order, as few sends as the socket
    // takes (never raising SIGPIPE): 0, or -4. The pieces are consumed.
    int WriteVector(iovec* pieces, int count);
    int IsReadable(int sec, int usec);
    // IsReadable for milliseconds (negative: without limit).
    int IsReadableWithin(long long timeoutMs);
    int IsWriteable(int sec, int usec);

    int Connect(const char* address, int port, int sec, int usec);
    int Connectfd(int* out, const char* address, int port, int sec, int usec);
    static int GetIpVersionFromIpAddress(const char* text);
    static int ConnectIPv4(const char* address, int port, int* status);
    static int ConnectIPv6(const char* address, int port, int* status);
    int portConnect(const char* host, int port);
    static int wait_port(const char* host, int port, int tries);
    static int GetSocketInfoFromAddr(const char* host, int port, addrinfo** out);

    int Listen(int port, const char* address);
    int Listen(int backlog, int port, const char* address);
    int ListenIPv6(int port, const char* address);
    int ListenIPv6(int backlog, int port, const char* address);
    static int Listenfd(int fd, int port, const char* address);
    static int ListenfdIPv6(int fd, int port, const char* address);
    int Accept(int, int);

    static int translateDnsToIP(const char* name, char* ipv4, int ipv4Length, char* ipv6, int ipv6Length);
    static int GetSocketInfoToIpString(int family, const sockaddr* address, int length, char* buffer,
                                       int bufferLength);
    static char* GetIpAddressBySocket(int fd, int length, char* buffer);
    static int GetLocalIP(char* buffer, int version);
    static int GetLocalIPv6(char* buffer);
    static int GetLocalIP(char* ipv4, char* ipv6);
    static void str2ipv6(char* out, const char* hex32);
    static bool GetipaddressIPV4(char* buffer);
    static bool GetipaddressIPV6(char* buffer);

    static int CheckUsablePort3(const char* address, int port, int start);
    static int CheckPortLange(const char* address, int start);
    static int CheckPortIPv6(const char* address, int port);
    static int CheckUsablePort3_IPv6(const char* address, int port, int start);
    static int CheckPortLange_IPv6(const char* address, int port);
    static int CheckUsablePort(CZKNetSocket* socket, const char* address, int port);

private:
    int listenOn(int family, int backlog, int port, const char* address);
    void count(std::uint64_t* counter, long n);

    zkbasenet::FdSlot fd_;
    zkbasenet::FdSlot listenFd_;
    std::uint64_t* sent_ = nullptr;
    std::uint64_t* received_ = nullptr;
};
