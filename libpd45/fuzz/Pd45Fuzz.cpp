// One program per target (PD45_FUZZ_<name>); each feeds arbitrary bytes to
// a parser of peer input, with exact-size copies so that any read past the
// received bytes is caught.
#include "AuthCrypto.h"
#include "FuzzSupport.h"
#include "HttpAuth.h"
#include "MemStream.h"
#include "ProxyRelay.h"
#include "SSLNet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using curalis::fuzz::FedStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > FedStream::kMaxInput)
        return 0;
#if defined(PD45_FUZZ_proxy)
    // The proxy's answers to a tunnel request over a handed-in connection.
    setenv("PD45_HTTPAUTH_TRACE", "/dev/null", 1);
    FedStream fed(data, size);
    _CONNECT_PROXY_RELAY record{};
    std::strcpy(record.proxyHost, "127.0.0.1");
    record.proxyPort = 1;
    std::strcpy(record.user, "alice");
    std::strcpy(record.password, "secret");
    std::strcpy(record.domain, "hoho");
    std::strcpy(record.workstation, "ws");
    std::strcpy(record.destinationHost, "gateway");
    record.destinationPort = 443;
    unsigned status = 0;
    pd45ConnectProxyForRelay(&record, &status, fed.fd(), 1000);
#elif defined(PD45_FUZZ_ntlm)
    // A challenge message, raw and as the Base64 text of a header.
    std::vector<unsigned char> challenge(data, data + size);
    int offset = 0;
    pd45NtlmTargetInfo(challenge.data(), static_cast<int>(challenge.size()), &offset);
    std::string text(Base64Length(size) + 16, '\0');
    ToBase64(text.data(), challenge.data(), static_cast<int>(size), static_cast<int>(text.size()));
    CHttpAuth auth;
    std::string line;
    auth.AddAuthorizationLine(line, "NTLM", nullptr, "ws", "hoho", "u", "p", "CONNECT", "", "", "");
    auth.AddAuthorizationLine(line, "NTLM", text.c_str(), "ws", "hoho", "u", "p", "CONNECT", "", "", "");
    std::string raw(reinterpret_cast<const char*>(data), size);
    char value[256];
    GetParseValue(raw.c_str(), "nonce=", value, sizeof value);
#elif defined(PD45_FUZZ_lookalike)
    // Data records after the handshake, and the server's flights.
    {
        FedStream fed(data, size);
        CSSLNet net;
        net.Setfd(fed.fd());
        char buf[512];
        while (net.Read(buf, sizeof buf) > 0) {
        }
    }
    {
        FedStream fed(data, size);
        CSSLNet net;
        net.setHandshakeWait(0);
        net.Setfd(fed.fd());
        net.dossl_connect();
    }
    std::vector<char> record(data, data + size);
    PD4SSL server;
    server.Do_ssl(record.data(), static_cast<int>(record.size()));
#elif defined(PD45_FUZZ_memstream)
    // A gateway frame taken apart field by field.
    std::vector<char> frame(data, data + size);
    MemStream in;
    in.Init(frame.data(), static_cast<int>(frame.size()));
    char text[64];
    for (int i = 0; i < 64; ++i) {
        int v = 0;
        const int kind = in.Peek() & 3;
        if (kind == 0 && in.ReadInt(&v) != 0)
            break;
        if (kind != 0 && in.ReadString(text, sizeof text) == -1)
            break;
        if (kind == 3)
            in.RollBack();
    }
#endif
    return 0;
}
