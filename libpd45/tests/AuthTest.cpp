// NTLMv2, Digest and the scheme choice, with published vectors.
#include "AuthCrypto.h"
#include "HttpAuth.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string hex(const void* data, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<unsigned char> unhex(const std::string& text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

uint16_t le16(const std::string& m, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8);
}

uint32_t le32(const std::string& m, size_t at)
{
    return le16(m, at) | static_cast<uint32_t>(le16(m, at + 2)) << 16;
}

// The challenge of the NTLMv2 example: server challenge 0123456789abcdef,
// target information NetBIOS domain "Domain", server "Server".
const char* const exampleTargetInfo = "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";

std::vector<unsigned char> challengeMessage(const std::vector<unsigned char>& targetInfo, uint16_t tiOffset = 56)
{
    std::vector<unsigned char> m(56, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    m[20] = 0x33;
    m[21] = 0x82;
    m[22] = 0x8a;
    m[23] = 0xe2;
    const auto challenge = unhex("0123456789abcdef");
    std::memcpy(m.data() + 24, challenge.data(), 8);
    m[40] = static_cast<unsigned char>(targetInfo.size());
    m[42] = static_cast<unsigned char>(targetInfo.size());
    m[44] = static_cast<unsigned char>(tiOffset & 0xff);
    m[45] = static_cast<unsigned char>(tiOffset >> 8);
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

TEST(Pd45Ntlm, KeysAndResponsesOfTheExample)
{
    // The key over upper-case user and domain: the domain travels upper
    // case in the authenticate message, so a verifier computes the same.
    unsigned char* key = NTLM2HashPassword("User", "Domain", "Password");
    EXPECT_EQ(hex(key, 16), "f38efea48ada6afaa95ae44669e5634b");
    delete[] key;
    unsigned char* nt = NTLMHashPassword("Password");
    EXPECT_EQ(hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(hex(nt + 16, 5), "0000000000");
    delete[] nt;

    const auto exampleKey = unhex("0c868a403bfd7a93a3001ef22ef02e3f");
    const auto challenge = unhex("0123456789abcdef");
    const auto targetInfo = unhex(exampleTargetInfo);
    const unsigned char nonce[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::string ntResponse, lmResponse;
    pd45Ntlm2Response(exampleKey.data(), challenge.data(), targetInfo.data(), static_cast<int>(targetInfo.size()),
                      nonce, 0, ntResponse, lmResponse);
    EXPECT_EQ(hex(ntResponse.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(hex(lmResponse.data(), 24), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(ntResponse.size(), 48 + targetInfo.size());
    EXPECT_EQ(hex(ntResponse.data() + 16, 8), "0101000000000000");
}

TEST(Pd45Ntlm, NegotiateMessage)
{
    char* message = nullptr;
    const int n = HTTPNTLMAuthRequest(&message, "ws", "hoho", "user", "pw");
    ASSERT_EQ(n, 38);
    const std::string m(message, static_cast<size_t>(n));
    delete[] message;
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(m, 8), 1u);
    EXPECT_EQ(le32(m, 12), 0xa208b205u);
    EXPECT_EQ(le16(m, 16), 4);
    EXPECT_EQ(le32(m, 20), 34u);
    EXPECT_EQ(le16(m, 24), 2);
    EXPECT_EQ(le32(m, 28), 32u);
    EXPECT_EQ(m.substr(32), "WSHOHO");
}

TEST(Pd45Ntlm, AuthenticateMessageLayout)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> challenge;
        size_t targetInfoLength;
    };
    std::vector<unsigned char> exact48 = challengeMessage({});
    exact48.resize(48);
    // The 49-byte challenge of a proxy whose bytes 40-47 hold text: the
    // target-information offset lands far outside the message.
    std::vector<unsigned char> bogus = challengeMessage({});
    bogus.resize(49);
    std::memcpy(bogus.data() + 40, "WORKGROU", 8);
    const Case cases[] = {
        {"example target information", challengeMessage(unhex(exampleTargetInfo)), 36},
        {"exactly 48 bytes", exact48, 0},
        {"offset outside the message", bogus, 0},
        {"entry longer than the message", challengeMessage(unhex("02000c00446f")), 0},
    };
    const unsigned char nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int offset = -1;
        EXPECT_EQ(static_cast<size_t>(pd45NtlmTargetInfo(c.challenge.data(), static_cast<int>(c.challenge.size()), &offset)),
                  c.targetInfoLength);
        const std::string m = pd45NtlmType3ForTest(c.challenge.data(), static_cast<int>(c.challenge.size()), "ws",
                                                   "hoho", "alice", "secret", nonce, 1);
        ASSERT_GE(m.size(), 64u);
        EXPECT_EQ(le32(m, 8), 3u);
        const size_t dom = le16(m, 28), usr = le16(m, 36), ws = le16(m, 44);
        EXPECT_EQ(le32(m, 32), 64u);
        EXPECT_EQ(le32(m, 40), 64u + dom);
        EXPECT_EQ(le32(m, 48), 64u + dom + usr);
        EXPECT_EQ(le16(m, 12), 24);
        EXPECT_EQ(le32(m, 16), 64u + dom + usr + ws);
        EXPECT_EQ(le16(m, 20), 48 + c.targetInfoLength);
        EXPECT_EQ(le32(m, 24), le32(m, 16) + 24);
        EXPECT_EQ(le32(m, 56), m.size());
        EXPECT_EQ(m.size(), 64 + dom + usr + ws + 24 + 48 + c.targetInfoLength);
        EXPECT_EQ(m.substr(64, dom), std::string("H\0O\0H\0O\0", 8));
        EXPECT_EQ(m.substr(64 + dom + usr, ws), std::string("W\0S\0", 4));
        EXPECT_EQ(le32(m, 60), le32(std::string(c.challenge.begin(), c.challenge.end()), 20));
    }
    // Too short to hold a server challenge.
    EXPECT_TRUE(pd45NtlmType3ForTest(exact48.data(), 30, "ws", "hoho", "a", "b", nonce, 1).empty());
}

TEST(Pd45Ntlm, Utf16OfNonAsciiCredentials)
{
    const std::pair<const char*, std::string> cases[] = {
        {"A\xc3\xa9", std::string("A\0\xe9\0", 4)},
        {"\xed\x95\x9c", std::string("\x5c\xd5", 2)},
        {"\xf0\x9f\x98\x80", std::string("\x3d\xd8\x00\xde", 4)},
        {"\xff", std::string("\xff\0", 2)},
    };
    for (const auto& [text, expected] : cases) {
        char* out = nullptr;
        const int n = unicode(&out, text);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), expected) << text;
        delete[] out;
    }
    char* out = nullptr;
    EXPECT_EQ(unicode(&out, std::string(70, 'x').c_str()), 128);
    delete[] out;
    EXPECT_EQ(unicode(&out, nullptr), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(Pd45Digest, Rfc2617Example)
{
    char ha1[33], response[33];
    DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", "", response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

    // md5-sess in any case: MD5 over the raw first hash, nonce and cnonce.
    char session[33];
    DigestCalcHA1("MD5-SESS", "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c", session);
    md5_context m;
    md5_starts(&m);
    const auto raw = unhex(ha1);
    md5_update(&m, raw.data(), 16);
    md5_update(&m, reinterpret_cast<const unsigned char*>(":n:c"), 4);
    unsigned char digest[16];
    md5_finish(&m, digest);
    EXPECT_EQ(std::string(session), hex(digest, 16));
}

TEST(Pd45HttpAuth, SchemeChoice)
{
    CHttpAuth auth;
    char list[] = "Basic\0Digest\0NTLM\0";
    char preference[] = "NTLM,BASIC,DIGEST";
    ASSERT_EQ(auth.ValidateAuthenticationMethods(list, preference), 1);
    EXPECT_STREQ(list, "NTLM");
    EXPECT_STREQ(list + 5, "Basic");
    EXPECT_STREQ(list + 11, "Digest");
    char basicOnly[] = "Basic\0";
    EXPECT_EQ(auth.ValidateAuthenticationMethods(basicOnly, preference), 0);
    char empty[] = "\0";
    EXPECT_EQ(auth.ValidateAuthenticationMethods(empty, nullptr), 0);
    EXPECT_EQ(auth.ValidateAuthenticationMethods(basicOnly, nullptr), 1);
}

TEST(Pd45HttpAuth, HeaderLinesAndSequence)
{
    CHttpAuth auth;
    char request[CHttpAuth::DestinationCapacity] = "CONNECT x:1 HTTP/1.0\r\n";
    char basic[] = "Basic";
    char user[] = "Aladdin", password[] = "open sesame", method[] = "CONNECT";
    EXPECT_EQ(auth.AddAuthorizationHeader(request, basic, nullptr, nullptr, nullptr, user, password, nullptr, method,
                                          nullptr, nullptr, nullptr),
              1);
    EXPECT_NE(std::strstr(request, "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), nullptr);
    EXPECT_TRUE(auth.IsInAuthorizationSequence());
    // Credentials go out once per sequence.
    EXPECT_EQ(auth.AddAuthorizationHeader(request, basic, nullptr, nullptr, nullptr, user, password, nullptr, method,
                                          nullptr, nullptr, nullptr),
              0);
    auth.TerminateAuthorizationHeader();
    EXPECT_FALSE(auth.IsInAuthorizationSequence());

    std::string line;
    ASSERT_EQ(auth.AddAuthorizationLine(line, "NTLM", nullptr, "ws", "hoho", "u", "p", "CONNECT", "", "", ""), 1);
    EXPECT_EQ(line.rfind("Proxy-Authorization: NTLM TlRMTVNTUAAB", 0), 0u);
    EXPECT_EQ(auth.AddAuthorizationLine(line, "NTLM", nullptr, "ws", "hoho", "u", "p", "CONNECT", "", "", ""), 0);
    EXPECT_EQ(auth.AddAuthorizationLine(line, "NTLM", "TlRMTVNTUAACAAAA", "ws", "hoho", "u", "p", "CONNECT", "", "", ""), 0);
    EXPECT_EQ(auth.AddAuthorizationLine(line, "NTLM", "@@@@", "ws", "hoho", "u", "p", "CONNECT", "", "", ""), 0);

    // Digest: a fresh client nonce per line, never the server's nonce.
    std::string a, b;
    ASSERT_EQ(auth.AddAuthorizationLine(a, "Digest", nullptr, "", "", "u", "p", "CONNECT", "r", "servernonce", "auth"), 1);
    ASSERT_EQ(auth.AddAuthorizationLine(b, "Digest", nullptr, "", "", "u", "p", "CONNECT", "r", "servernonce", "auth"), 1);
    EXPECT_EQ(a.find("cnonce=\"servernonce\""), std::string::npos);
    EXPECT_NE(a.substr(a.find("cnonce=")), b.substr(b.find("cnonce=")));
    EXPECT_EQ(auth.AddAuthorizationLine(a, "Digest", nullptr, "", "", "u\"x", "p", "CONNECT", "r", "n", "auth"), 0);
    std::string nothing;
    EXPECT_EQ(auth.AddAuthorizationLine(nothing, "", nullptr, "", "", "u", "p", "CONNECT", "", "", ""), 1);
    EXPECT_TRUE(nothing.empty());
}

// The request a header line is appended to is 1024 bytes; a line that does
// not fit is refused and nothing is written past that size.
TEST(Pd45HttpAuth, HeaderNeverPassesTheRequestBuffer)
{
    std::vector<char> area(4096, '#');
    char* request = area.data();
    const std::string head = "CONNECT x:1 HTTP/1.0\r\n" + std::string(850, 'h') + "\r\n";
    std::memcpy(request, head.c_str(), head.size() + 1);
    char basic[] = "Basic";
    char method[] = "CONNECT";
    char password[] = "pw";
    std::string longUser(200, 'u');
    CHttpAuth auth;
    EXPECT_EQ(auth.AddAuthorizationHeader(request, basic, nullptr, nullptr, nullptr, longUser.data(), password,
                                          nullptr, method, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(std::strlen(request), head.size());
    for (size_t i = 1024; i < area.size(); ++i)
        ASSERT_EQ(area[i], '#') << "byte " << i;
    // A line that fits is still added.
    CHttpAuth again;
    char user[] = "u";
    EXPECT_EQ(again.AddAuthorizationHeader(request, basic, nullptr, nullptr, nullptr, user, password, nullptr,
                                           method, nullptr, nullptr, nullptr),
              1);
    EXPECT_LT(std::strlen(request), 1024u);
    EXPECT_NE(std::strstr(request, "Proxy-Authorization: Basic dTpwdw==\r\n"), nullptr);
}

TEST(Pd45HttpAuth, CrackUserAndDomain)
{
    struct Case {
        const char* in;
        int result;
        const char* user;
        const char* domain;
    };
    const Case cases[] = {{"CORP\\alice", 1, "alice", "CORP"}, {"corp/bob", 1, "bob", "corp"},
                          {"carol", 1, "carol", ""},           {"CORP\\", 0, nullptr, nullptr},
                          {"CORP\\\\x", 0, nullptr, nullptr}};
    CHttpAuth auth;
    for (const auto& c : cases) {
        char text[32];
        std::strcpy(text, c.in);
        char *user = nullptr, *domain = nullptr;
        EXPECT_EQ(auth.CrackUserAndDomain(text, &user, &domain), c.result) << c.in;
        if (c.result) {
            EXPECT_STREQ(user, c.user);
            EXPECT_STREQ(domain, c.domain);
        }
    }
    CHttpAuth::_BUFFER buffer;
    auth.BufferInit(&buffer);
    auth.uuencode(reinterpret_cast<const unsigned char*>("foobar"), 6, &buffer);
    EXPECT_STREQ(auth.BufferQueryPtr(&buffer), "Zm9vYmFy");
    int size = 0;
    auth.uudecode("  \tZm9vYg==", &buffer, &size);
    EXPECT_EQ(size, 4);
    EXPECT_STREQ(buffer.data, "foob");
    auth.BufferTerminate(&buffer);
    EXPECT_EQ(buffer.data, nullptr);
}

// The exported buffer members (and the NTLM response builder) refuse what
// they cannot take (0, the buffer as it was) instead of throwing out of the
// library or touching a null.
TEST(Pd45HttpAuth, BufferMembersRefuseWhatTheyCannotTake)
{
    CHttpAuth auth;
    CHttpAuth::_BUFFER buffer;
    ASSERT_EQ(auth.BufferInit(&buffer), 1);
    ASSERT_EQ(auth.uuencode(reinterpret_cast<const unsigned char*>("ab"), 2, &buffer), 1);
    const auto bytes = reinterpret_cast<const unsigned char*>("abc");
    struct Case {
        const char* name;
        int result;
        std::function<int()> call;
    };
    int size = 0;
    char* user = nullptr;
    char* domain = nullptr;
    const Case cases[] = {
        {"uuencode, negative length", 0, [&] { return auth.uuencode(bytes, -1, &buffer); }},
        {"uuencode, INT_MIN length", 0, [&] { return auth.uuencode(bytes, INT_MIN, &buffer); }},
        {"uuencode, null bytes", 0, [&] { return auth.uuencode(nullptr, 3, &buffer); }},
        {"uuencode, null buffer", 0, [&] { return auth.uuencode(bytes, 3, nullptr); }},
        {"uudecode, null text", 0, [&] { return auth.uudecode(nullptr, &buffer, &size); }},
        {"uudecode, null buffer", 0, [&] { return auth.uudecode("YWI=", nullptr, &size); }},
        {"BufferResize, more than memory", 0, [&] { return auth.BufferResize(&buffer, UINT64_MAX); }},
        {"BufferResize, null buffer", 0, [&] { return auth.BufferResize(nullptr, 8); }},
        {"BufferInit, null buffer", 0, [&] { return auth.BufferInit(nullptr); }},
        {"CrackUserAndDomain, null text", 0, [&] { return auth.CrackUserAndDomain(nullptr, &user, &domain); }},
        {"HTTPNTLMAuthResponse, null challenge", 0,
         [&] {
             char* message = user;
             const int n = HTTPNTLMAuthResponse(&message, nullptr, 48, "WS", "hoho", "alice", "secret");
             return message == nullptr ? n : -1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        // The buffer keeps what it held.
        EXPECT_STREQ(auth.BufferQueryPtr(&buffer), "YWI=");
    }
    EXPECT_EQ(auth.BufferQueryPtr(nullptr), nullptr);
    auth.BufferTerminate(nullptr);
    // Nothing to encode is the empty text.
    EXPECT_EQ(auth.uuencode(nullptr, 0, &buffer), 1);
    EXPECT_STREQ(auth.BufferQueryPtr(&buffer), "");
    auth.BufferTerminate(&buffer);
}

} // namespace
