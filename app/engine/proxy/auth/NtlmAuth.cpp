// NTLM over HTTP (connection-bound): a negotiate message, the server's
// challenge, and an authenticate message carrying NTLMv2 and LMv2
// responses. Integers on the wire are little-endian.
#define OPENSSL_SUPPRESS_DEPRECATED 1  // MD4 is only reachable through the low-level call
#include "proxy/auth/ProxyAuth.h"

#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace curalis::proxyauth {

namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kNegotiateOem = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;

void put16(Bytes& b, size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get16(const Bytes& b, size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::uint32_t get32(const Bytes& b, size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8
           | static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// UTF-8 to UTF-16LE; invalid sequences become U+FFFD.
Bytes utf16le(const std::string& text)
{
    Bytes out;
    auto emit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0xFFFD;
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            ++i;
        } else {
            cp = len == 1 ? c : c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k)
                cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            i += len;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            emit(0xD800 | (cp >> 10));
            emit(0xDC00 | (cp & 0x3FF));
        } else {
            emit(cp);
        }
    }
    return out;
}

Bytes hmacMd5(const Bytes& key, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Writes a security buffer descriptor (length, allocated length, offset) at
// `at` and appends the data to the payload.
void securityBuffer(Bytes& msg, size_t at, const Bytes& data)
{
    put16(msg, at, static_cast<std::uint16_t>(data.size()));
    put16(msg, at + 2, static_cast<std::uint16_t>(data.size()));
    put32(msg, at + 4, static_cast<std::uint32_t>(msg.size()));
    msg.insert(msg.end(), data.begin(), data.end());
}

}  // namespace

std::string ntlmNegotiate()
{
    // Negotiate message (type 1):
    //   0  8  signature "NTLMSSP\0"
    //   8  4  message type 1
    //  12  4  flags
    //  16  8  domain buffer (empty)
    //  24  8  workstation buffer (empty)
    Bytes msg(32, 0);
    std::memcpy(msg.data(), kSignature, 8);
    put32(msg, 8, 1);
    put32(msg, 12, kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm | kAlwaysSign
                       | kExtendedSessionSecurity);
    return "NTLM " + base64Encode(msg);
}

std::optional<std::string> ntlmAuthenticate(const std::string& type2Base64, const std::string& user,
                                            const std::string& password)
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t stamp = (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count())
                           + 11644473600ULL * 1000000ULL)
                          * 10ULL;
    return ntlmAuthenticateWith(type2Base64, user, password, randomBytes(8), randomBytes(8), stamp);
}

std::optional<std::string> ntlmAuthenticateWith(const std::string& type2Base64, const std::string& userSpec,
                                                const std::string& password, const Bytes& clientNonce,
                                                const Bytes& lmNonce, std::uint64_t stamp)
{
    // Challenge message (type 2):
    //   0  8  signature
    //   8  4  message type 2
    //  12  8  target name buffer
    //  20  4  flags
    //  24  8  server challenge
    //  32  8  reserved
    //  40  8  target info buffer (when the flags name it)
    auto type2 = base64Decode(type2Base64);
    if (!type2 || type2->size() < 32 || std::memcmp(type2->data(), kSignature, 8) != 0 || get32(*type2, 8) != 2)
        return std::nullopt;
    std::uint32_t flags = get32(*type2, 20);
    Bytes challenge(type2->begin() + 24, type2->begin() + 32);
    Bytes targetInfo;
    if ((flags & kNegotiateTargetInfo) && type2->size() >= 48) {
        size_t len = get16(*type2, 40);
        size_t off = get32(*type2, 44);
        if (off > type2->size() || len > type2->size() - off)
            return std::nullopt;  // target info outside the message
        targetInfo.assign(type2->begin() + static_cast<long>(off), type2->begin() + static_cast<long>(off + len));
    }

    std::string domain, user = userSpec;
    if (auto slash = userSpec.find('\\'); slash != std::string::npos) {
        domain = userSpec.substr(0, slash);
        user = userSpec.substr(slash + 1);
    }
    std::string upperUser = user;
    for (auto& c : upperUser)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // NT hash = MD4(UTF-16LE(password)); NTLMv2 key = HMAC-MD5(NT hash,
    // UTF-16LE(upper(user) + domain)).
    Bytes pw = utf16le(password);
    Bytes ntHash(MD4_DIGEST_LENGTH);
    MD4(pw.data(), pw.size(), ntHash.data());
    explicit_bzero(pw.data(), pw.size());
    Bytes v2Key = hmacMd5(ntHash, utf16le(upperUser + domain));
    explicit_bzero(ntHash.data(), ntHash.size());

    // NTLMv2 blob:
    //   0  4  0x01010000
    //   4  4  reserved 0
    //   8  8  time stamp (tenths of microseconds since 1601-01-01)
    //  16  8  client nonce
    //  24  4  reserved 0
    //  28  n  target info, then 4 zero bytes
    if (clientNonce.size() != 8 || lmNonce.size() != 8)
        return std::nullopt;
    Bytes blob(28, 0);
    put32(blob, 0, 0x00000101);
    for (int i = 0; i < 8; ++i)
        blob[8 + i] = static_cast<std::uint8_t>(stamp >> (8 * i));
    std::memcpy(blob.data() + 16, clientNonce.data(), 8);
    blob.insert(blob.end(), targetInfo.begin(), targetInfo.end());
    blob.insert(blob.end(), 4, 0);
    Bytes ntResponse = concat(hmacMd5(v2Key, concat(challenge, blob)), blob);
    Bytes lmResponse = concat(hmacMd5(v2Key, concat(challenge, lmNonce)), lmNonce);
    explicit_bzero(v2Key.data(), v2Key.size());

    // Authenticate message (type 3):
    //   0  8  signature
    //   8  4  message type 3
    //  12  8  LM response buffer
    //  20  8  NT response buffer
    //  28  8  domain buffer
    //  36  8  user buffer
    //  44  8  workstation buffer
    //  52  8  session key buffer (empty)
    //  60  4  flags
    //  64     payload
    Bytes msg(64, 0);
    std::memcpy(msg.data(), kSignature, 8);
    put32(msg, 8, 3);
    securityBuffer(msg, 28, utf16le(domain));
    securityBuffer(msg, 36, utf16le(user));
    securityBuffer(msg, 44, utf16le("CURALIS"));
    securityBuffer(msg, 12, lmResponse);
    securityBuffer(msg, 20, ntResponse);
    put32(msg, 52, 0);
    put32(msg, 56, static_cast<std::uint32_t>(msg.size()));
    put32(msg, 60, kNegotiateUnicode | kRequestTarget | kNegotiateNtlm | kAlwaysSign | kExtendedSessionSecurity
                       | (flags & kNegotiateTargetInfo));
    return "NTLM " + base64Encode(msg);
}

}  // namespace curalis::proxyauth
