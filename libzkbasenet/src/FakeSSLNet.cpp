#include "ZKNetBaseSocket.h"
#include "ZKNetLinker.h"

FakeSSLNet::~FakeSSLNet() = default;

// The CSSLNet's socket object holds the descriptor, and the socket options
// (PortReuse, SetTcpNagleOff) are set on it there. The base's socket object
// once named the same number without guarding it: an option set while a
// Close on another thread closed the descriptor landed on whatever socket
// was given that number next.
int FakeSSLNet::SetSocket(int fd)
{
    const int r = ssl_.Setfd(fd);
    if (r < 0) {
        SetLastErrorNo(ZKNET_ERR_FAKE_SSL_HANDSHAKE, r);
    }
    return r;
}

int FakeSSLNet::GetSocket()
{
    return ssl_.GetfdPtr();
}

int FakeSSLNet::Connect(const char* address, int port, int sec, int usec)
{
    const int r = ssl_.Connect("", port, address, sec, usec);
    if (r == 0) {
        return 0;
    }
    if (r == -2000 || r == -3000) {
        SetLastErrorNo(ZKNET_ERR_CONNECT, r);
    } else if (r == -1000) {
        SetLastErrorNo(ZKNET_ERR_FAKE_SSL_HANDSHAKE, r);
    } else {
        SetLastErrorNo(ZKNET_ERR_TRANSLATE_DNS, r);
    }
    return r;
}

int FakeSSLNet::Listen(int port, const char* address)
{
    return ssl_.Listen(port, address);
}

int FakeSSLNet::ListenIPv6(int port, const char* address)
{
    return ssl_.ListenIPv6(port, address);
}

int FakeSSLNet::Accept()
{
    return ssl_.Accept(0, 0);
}

int FakeSSLNet::IsReadable(int sec, int usec)
{
    return ssl_.IsReadable(sec, usec);
}

int FakeSSLNet::Read(char* buffer, int n)
{
    return ssl_.Read(buffer, n);
}

int FakeSSLNet::ReadExact(char* buffer, int n, int sec, int usec)
{
    return ssl_.ReadExact(buffer, n, sec, usec);
}

int FakeSSLNet::Write(const char* buffer, int n)
{
    return ssl_.Write(buffer, n);
}

int FakeSSLNet::Close()
{
    ssl_.Close();
    ssl_.CloseAccept();
    return 0;
}
