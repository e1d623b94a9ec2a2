// libFuzzer target: what proxies, scripts and settings hand the proxy code.
// The first byte picks the reader: a 407 answer head with its challenges
// (Basic, Digest, NTLM type 2), a script's FindProxyForURL result, or a
// proxy URL and exemption list as the environment holds them.
#include "proxy/PacScript.h"
#include "proxy/SystemProxySettings.h"
#include "proxy/auth/ProxyAuth.h"

#include <cstdint>
#include <string>

using namespace curalis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        for (const auto& c : proxyauth::parseChallenges(text)) {
            proxyauth::challengeParam(c.params, "realm");
            proxyauth::digestAuthorization(c.params, "user", "password", "CONNECT", "host:443");
            proxyauth::ntlmAuthenticate(c.params, "DOMAIN\\user", "password");
        }
        break;
    case 1:
        proxy::parsePacResult(text);
        break;
    case 2: {
        proxy::parseProxyUrl(text);
        proxy::SystemProxySettings s;
        s.bypass = {text, "." + text};
        s.bypasses(text);
        s.bypasses("www.example.org");
        break;
    }
    }
    return 0;
}
