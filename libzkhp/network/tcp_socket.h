// A small blocking-style TCP socket whose connect takes a time-out and can bind
// a chosen local address and port (shared with other sockets of the process
// through SO_REUSEADDR/SO_REUSEPORT).
#pragma once

#include <string>
#include <utility>

namespace libzkhp {

class ClientSocket {
public:
    virtual ~ClientSocket() = default;
};

class TcpSocket : public ClientSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to dst (IPv4 literal, host name, or "host:port" which overrides
    // dstPort) from srcAddr:srcPort when srcAddr is not empty (port 0: any),
    // within timeoutMs (whole seconds: below 1000 ms only an immediate connect
    // succeeds), on a new socket (fd -1) or on fd. Returns the connected,
    // non-blocking socket, or -1 (the object then holds no socket).
    int ConnectTimout(std::string dst, int dstPort, std::string srcAddr, int srcPort, int timeoutMs,
                      int fd);
    int Send(const char* data, int size);
    // Sends with IP time-to-live 64 to an IPv4 address and port.
    int SendTo(std::string addr, int port, const char* data, int size);
    // Waits up to timeoutMs (whole seconds) for data, then one receive.
    // -1 when nothing arrived in time, else the receive's result (0: closed).
    int Recv(char* buffer, int size, int timeoutMs);
    // Never yields a connection; kept for completeness of the interface.
    int Accept(std::string addr, int port, int timeoutMs);
    int Close();
    static bool CloseSocket(int& fd);
    int GetSocket() const { return socket_; }
    // Hands the descriptor to the caller; the object no longer closes it.
    int Release();
    std::pair<std::string, int> GetSrcInfo() const { return {src_addr_, src_port_}; }
    std::pair<std::string, int> GetDstInfo() const { return {dst_addr_, dst_port_}; }

private:
    std::string src_addr_;
    int src_port_ = 0;
    std::string dst_addr_;
    int dst_port_ = 0;
    int socket_ = -1;
};

// Placeholder for a datagram transport that the library does not use.
class UdpSocket : public ClientSocket {
public:
    int Send(const char*, int) { return 0; }
    int Recv(char*, int, int) { return 0; }
    int Close() { return 0; }
    int GetSocket() const { return 0; }
    std::pair<std::string, int> GetSrcInfo() const { return {std::string(), 0}; }
    std::pair<std::string, int> GetDstInfo() const { return {std::string(), 0}; }
};

// Waits until fd is ready for events (POLLIN or POLLOUT) or the time runs out,
// resuming after signals. 1 ready, 0 time-out, -1 failure.
int WaitReady(int fd, short events, int timeoutMs);

}  // namespace libzkhp
