// Answers to proxy challenges against published known answers, and the
// reading of challenges.
#include "proxy/auth/ProxyAuth.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace curalis::proxyauth;

namespace {

// Reads the text two characters at a time as base-16 bytes, so "0a4f" gives {0x0a, 0x4f}; an odd
// trailing digit is skipped because the loop needs both i and i + 1 inside the string.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Widens each ASCII character to little-endian UTF-16 by adding a zero high byte, so "Dom" becomes
// 44 00 6f 00 6d 00; bytes above 0x7f are not converted.
Bytes utf16(const std::string& ascii)
{
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// A security buffer of an NTLM message: length at `at`, offset at at + 4.
Bytes field(const Bytes& msg, size_t at)
{
    // The length is 16-bit little-endian: bytes 18 00 give 24.
    size_t len = msg[at] | msg[at + 1] << 8;
    // The offset is 32-bit little-endian; the top byte is widened to size_t before its 24-bit
    // shift, while the lower bytes fit after integer promotion.
    size_t off = msg[at + 4] | msg[at + 5] << 8 | msg[at + 6] << 16 | static_cast<size_t>(msg[at + 7]) << 24;
    // Nothing is bounds-checked here, so callers must know that msg holds at + 8 bytes and the
    // whole span from off to off + len.
    return Bytes(msg.begin() + static_cast<long>(off), msg.begin() + static_cast<long>(off + len));
}

}  // namespace

TEST(ProxyAuth, DigestKnownAnswer)
{
    // The example exchange of RFC 2617, section 3.5.
    const std::string challenge = "realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                  "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    // The client nonce is passed in so that the response is reproducible; the plain
    // digestAuthorization used below takes none.
    auto value = digestAuthorizationWith(challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
    ASSERT_TRUE(value);
    EXPECT_NE(value->find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << *value;
    // With "auth,auth-int" offered, auth is chosen, and the nonce count of a first answer is
    // 00000001.
    EXPECT_NE(value->find("qop=auth, nc=00000001, cnonce=\"0a4f113b\""), std::string::npos) << *value;
    EXPECT_NE(value->find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << *value;
    // The password may enter only the hash, never the header text.
    EXPECT_EQ(value->find("Circle"), std::string::npos);

    // What cannot be answered is refused rather than guessed.
    EXPECT_FALSE(digestAuthorization("realm=\"r\"", "u", "p", "CONNECT", "h:443"));                      // no nonce
    // SHA-256 is named explicitly and is still refused.
    EXPECT_FALSE(digestAuthorization("nonce=\"n\", algorithm=SHA-256", "u", "p", "CONNECT", "h:443"));  // unknown algorithm
    // Only auth-int is offered, with no auth to fall back on, so this is refused.
    EXPECT_FALSE(digestAuthorization("nonce=\"n\", qop=\"auth-int\"", "u", "p", "CONNECT", "h:443"));
}

TEST(ProxyAuth, NtlmV2KnownAnswer)
{
    // The NTLMv2 example of the protocol's documentation: user "User",
    // domain "Domain", password "Password", server challenge 0123456789abcdef,
    // client challenge aa..aa, time stamp 0, target info naming "Domain" and
    // "Server".
    Bytes targetInfo = {0x02, 0x00, 0x0c, 0x00};
    auto domain = utf16("Domain");
    targetInfo.insert(targetInfo.end(), domain.begin(), domain.end());
    targetInfo.insert(targetInfo.end(), {0x01, 0x00, 0x0c, 0x00});
    auto server = utf16("Server");
    targetInfo.insert(targetInfo.end(), server.begin(), server.end());
    targetInfo.insert(targetInfo.end(), {0x00, 0x00, 0x00, 0x00});

    // A 48-byte header: the eight-byte signature including the literal's terminating NUL, type 2
    // at offset 8, flags at 20, the server challenge at 24, and the target info buffer's length,
    // maximum length and offset at 40, 42 and 44, with the data appended directly at offset 48.
    Bytes type2(48, 0);
    std::memcpy(type2.data(), "NTLMSSP", 8);
    type2[8] = 2;
    // The flags are written little-endian, one byte per shift of eight.
    const std::uint32_t flags = 0x00800000 | 0x00080000 | 0x00000201;
    for (int i = 0; i < 4; ++i)
        type2[20 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
    auto challenge = fromHex("0123456789abcdef");
    std::copy(challenge.begin(), challenge.end(), type2.begin() + 24);
    // Only the low length bytes are set, which works because the target info is 4 + 12 + 4 + 12 +
    // 4 = 36 bytes.
    type2[40] = type2[42] = static_cast<std::uint8_t>(targetInfo.size());
    type2[44] = 48;
    type2.insert(type2.end(), targetInfo.begin(), targetInfo.end());

    const Bytes clientNonce(8, 0xaa);
    // The same eight 0xaa bytes are passed for both client challenges, with time stamp 0, so the
    // output is fixed; "Domain\\User" comes back as separate domain and user fields at 28 and 36.
    auto value = ntlmAuthenticateWith(base64Encode(type2), "Domain\\User", "Password", clientNonce, clientNonce, 0);
    ASSERT_TRUE(value);
    // rfind from position 0 tests only for the prefix.
    ASSERT_EQ(value->rfind("NTLM ", 0), 0u);
    auto type3 = base64Decode(value->substr(5));
    ASSERT_TRUE(type3);
    ASSERT_GE(type3->size(), 64u);
    // Twelve bytes: the signature with its NUL, then message type 3 as a 32-bit little-endian
    // value.
    EXPECT_EQ(std::memcmp(type3->data(), "NTLMSSP\0\3\0\0\0", 12), 0);
    // The expected LMv2 is a 16-byte proof followed by the eight 0xaa client challenge bytes.
    EXPECT_EQ(field(*type3, 12), fromHex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));  // LMv2
    Bytes nt = field(*type3, 20);
    // The NT response must carry more than the 16-byte proof, since data follows it.
    ASSERT_GT(nt.size(), 16u);
    EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), fromHex("68cd0ab851e51c96aabc927bebef6a1c"));  // NTProofStr
    EXPECT_EQ(field(*type3, 28), utf16("Domain"));
    EXPECT_EQ(field(*type3, 36), utf16("User"));

    // A challenge whose target info points outside the message is refused.
    Bytes broken = type2;
    // Offset 200 lies past the 84-byte message (48 + 36).
    broken[44] = 200;
    EXPECT_FALSE(ntlmAuthenticate(base64Encode(broken), "u", "p"));
    EXPECT_FALSE(ntlmAuthenticate("not base64!", "u", "p"));
    // Twenty zero bytes decode as base64 but carry no signature and fall short of the 48-byte
    // header.
    EXPECT_FALSE(ntlmAuthenticate(base64Encode(Bytes(20, 0)), "u", "p"));
}

TEST(ProxyAuth, ChallengesAndBasic)
{
    // Header names match in any case and surrounding spaces are dropped; the Content-Length line
    // yields no challenge.
    auto challenges = parseChallenges("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"a, b\"\r\n"
                                      "proxy-authenticate:   NTLM\r\n"
                                      "Content-Length: 0\r\n\r\n");
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_EQ(challenges[0].scheme, "Basic");
    // Parameter names match in any case, and the comma inside the quotes does not split the realm.
    EXPECT_EQ(challengeParam(challenges[0].params, "REALM"), "a, b");
    EXPECT_EQ(challenges[1].scheme, "NTLM");
    EXPECT_EQ(challenges[1].params, "");
    // An unquoted value ends at the comma; in a quoted one a backslash escapes the next character.
    EXPECT_EQ(challengeParam("nonce=abc, qop=\"auth\"", "nonce"), "abc");
    EXPECT_EQ(challengeParam("realm=\"x\\\"y\"", "realm"), "x\"y");
    // An absent parameter gives an empty optional, not an empty string.
    EXPECT_FALSE(challengeParam("realm=x", "nonce"));
    // RFC 7617's example.
    EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}
