// Feeds the fuzzer's bytes to the look-alike client as everything the server
// sends: the handshake reads the server flights, then Read takes data
// records until the stream fails or ends.
#include "CSSLNet.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024) {
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 0;
    }
    // Room for the input and for the client's own flights, so nothing blocks.
    const int room = 256 * 1024;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (::send(pair[1], data, size, MSG_NOSIGNAL) != ssize_t(size)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);
    {
        CSSLNet net;
        if (net.Setfd(pair[0]) == 0) {
            char buf[512];
            while (net.Read(buf, sizeof buf) > 0) {
            }
        }
        net.Close();
    }
    ::close(pair[1]);
    return 0;
}
