// Feeds the fuzzer's bytes to the look-alike client as everything the server
// sends: the handshake reads the server flights, then Read takes data
// records until the stream fails or ends.
#include "CSSLNet.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > curalis::fuzz::FedStream::kMaxInput) {
        return 0;
    }
    // The far end also has room for the client's own flights, so nothing blocks.
    curalis::fuzz::FedStream server(data, size);
    CSSLNet net;
    // An adopted descriptor belongs to the library; a refused one stays ours.
    if (net.Setfd(server.fd()) == 0) {
        server.release();
        char buf[512];
        while (net.Read(buf, sizeof buf) > 0) {
        }
    }
    net.Close();
    return 0;
}
