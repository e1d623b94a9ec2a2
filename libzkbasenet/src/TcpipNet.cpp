/*
 * Plain TCP transport: every call forwards to the base's socket object. Only Connect writes its
 * own failure into the facade's error fields; the facade records the rest.
 */
#include "ZKNetBaseSocket.h"
#include "ZKNetLinker.h"

TcpipNet::~TcpipNet() = default;

// Adopts fd (any value; a bad one fails at the first Read or Write). A
// different descriptor adopted before is closed: the library owns it.
int TcpipNet::SetSocket(int fd)
{
    const int held = socket_.Getfd();
    // Re-adopting the number already held closes nothing, so a repeated SetSocket keeps the
    // descriptor open.
    if (held >= 0 && held != fd) {
        socket_.Close();
    }
    socket_.Setfd(fd);
    return 0;
}

int TcpipNet::GetSocket()
{
    return socket_.Getfd();
}

int TcpipNet::Connect(const char* address, int port, int sec, int usec)
{
    const int r = socket_.Connect(address, port, sec, usec);
    if (r < 0) {
        SetLastErrorNo(ZKNET_ERR_CONNECT, r);
    }
    return r;
}

int TcpipNet::Listen(int port, const char* address)
{
    return socket_.Listen(port, address);
}

int TcpipNet::ListenIPv6(int port, const char* address)
{
    return socket_.ListenIPv6(port, address);
}

int TcpipNet::Accept()
{
    return socket_.Accept(0, 0);
}

int TcpipNet::IsReadable(int sec, int usec)
{
    return socket_.IsReadable(sec, usec);
}

int TcpipNet::Read(char* buffer, int n)
{
    return socket_.Read(buffer, n);
}

int TcpipNet::ReadExact(char* buffer, int n, int sec, int usec)
{
    return socket_.ReadExact(buffer, n, sec, usec);
}

int TcpipNet::Write(const char* buffer, int n)
{
    // Gives WriteExact's result, which the tests expect to be 0 after a full write rather than a
    // byte count.
    return socket_.WriteExact(buffer, n);
}

int TcpipNet::Close()
{
    // Runs CloseAccept as well and always reports 0.
    socket_.Close();
    socket_.CloseAccept();
    return 0;
}
