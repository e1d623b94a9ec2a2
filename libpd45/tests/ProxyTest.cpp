// The proxy tunnel against squid (Basic, Digest, NTLM), against a fixture
// proxy that checks NTLMv2 and Digest answers for real (its own codec, after
// MS-NLMP and RFC 2617, on mbed TLS digests), and against misbehaving
// proxies.
#include "ErrorCodes.h"
#include "NETBase.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "ProxyRelay.h"

#include "HttpFixture.h"
#include "LoopbackServer.h"
#include "ProxyPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/md4.h>
#include <mbedtls/md5.h>

#include <atomic>
#include <memory>
#include <thread>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------- fixture codec

std::string b64decode(const std::string& text)
{
    // The output is sized to the input length, which a decode never exceeds. Any decode error
    // yields an empty string, so a malformed Proxy-Authorization token reaches serve as an empty
    // message.
    std::string out(text.size(), '\0');
    size_t n = 0;
    if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                              reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 0)
        return {};
    out.resize(n);
    return out;
}

std::string b64encode(const std::string& bytes)
{
    // Base64 needs four characters for every three bytes, plus a terminating NUL. Twice the length
    // plus 8 covers that: 3 bytes need 5 and get 14. n then trims the spare room.
    std::string out(bytes.size() * 2 + 8, '\0');
    size_t n = 0;
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out.resize(n);
    return out;
}

// HMAC-MD5 returning the 16 raw digest bytes as a string. verifyNtlm uses it both for NTOWFv2 and
// for the NT and LMv2 proofs.
std::string hmacMd5(const std::string& key, const std::string& data)
{
    unsigned char out[16];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), reinterpret_cast<const unsigned char*>(key.data()),
                    key.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), 16);
}

// The 33 characters are 32 hex digits plus snprintf's NUL. MD5 in lower-case hex is the form that
// Digest's HA1, HA2 and response take.
std::string md5hex(const std::string& data)
{
    unsigned char out[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
    return hex;
}

// Widens ASCII to UTF-16LE by adding a zero high byte after each character, so "ab" becomes
// a,0,b,0. Only ASCII input comes out right.
std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Inverse of utf16: it keeps each even byte and drops the high bytes. An odd trailing byte is
// ignored.
std::string fromUtf16(const std::string& u)
{
    std::string out;
    for (size_t i = 0; i + 1 < u.size(); i += 2)
        out += u[i];
    return out;
}

// Little-endian 16-bit read: bytes 0x34,0x12 give 0x1234. A read past the end gives 0 rather than
// failing, so a short message reads as zero fields.
uint32_t rd16(const std::string& m, size_t at)
{
    return at + 2 <= m.size() ? static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8 : 0;
}

// Combines two rd16 reads, low word first. Either half that lies past the end reads as 0.
uint32_t rd32(const std::string& m, size_t at) { return rd16(m, at) | rd16(m, at + 2) << 16; }

// Reads an NTLM security-buffer head at at, with the 16-bit length at at and the 32-bit offset at
// at+4. It returns those bytes, or an empty string when they would run past the message.
std::string field(const std::string& m, size_t at)
{
    const size_t length = rd16(m, at), offset = rd32(m, at + 4);
    return offset + length <= m.size() ? m.substr(offset, length) : std::string();
}

// A fixed 8-byte challenge that verifyNtlm reuses, so every proof is checked against the same
// challenge.
const std::string kServerChallenge("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
// 4+12+4+12+4 = 36 bytes: two 4-byte heads, each followed by a 12-byte UTF-16 word, then four zero
// bytes.
const std::string kTargetInfo = std::string("\x02\x00\x0c\x00", 4) + utf16("Domain") + std::string("\x01\x00\x0c\x00", 4) +
                                utf16("Server") + std::string(4, '\0');

// Challenge message (type 2), 48-byte head and target information.
std::string challengeMessage(bool bogusTargetInfo)
{
    // The 48-byte head holds the signature at 0, the message type at 8, four fixed bytes at
    // 20..23, the challenge at 24..31 and the target information head at 40..47.
    std::string m(48, '\0');
    // Copies 8 bytes, "NTLMSSP" with its NUL, which is the same signature verifyNtlm compares.
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    m[20] = '\x05';
    m[21] = '\x82';
    m[22] = '\x89';
    m[23] = '\xa2';
    m.replace(24, 8, kServerChallenge);
    if (bogusTargetInfo) {
        // As a proxy that puts text where the target information head is.
        m.replace(40, 8, "WORKGROU");
        // The trailing "P" completes the word, making the message 49 bytes long. The length read
        // at 40 and the offset read at 44 are then text, and they point outside the message.
        return m + "P";
    }
    // Length and maximum length are both 36 and the offset is 48, so the target information sits
    // right after the head.
    m[40] = m[42] = static_cast<char>(kTargetInfo.size());
    m[44] = 48;
    return m + kTargetInfo;
}

// Checks an authenticate message (type 3) as a server would (MS-NLMP): the
// NT proof over the blob with NTOWFv2(upper(user) + domain as sent), the
// LMv2 answer, and that the blob carries the target information we sent.
bool verifyNtlm(const std::string& m, const std::string& password, const std::string& targetInfo,
                std::string& userOut)
{
    // The message must be at least 64 bytes, begin with the NUL-terminated signature, and carry
    // message type 3 at offset 8.
    if (m.size() < 64 || m.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || rd32(m, 8) != 3)
        return false;
    // The security buffers at 12, 20, 28 and 36 hold the LM answer, the NT answer, the domain and
    // the user. Domain and user are narrowed from UTF-16.
    const std::string lm = field(m, 12), nt = field(m, 20), domain = fromUtf16(field(m, 28)),
                      user = fromUtf16(field(m, 36));
    // An NTLMv2 NT answer is a 16-byte proof followed by a blob. An LMv2 answer is 16 bytes of
    // HMAC plus an 8-byte client nonce, hence exactly 24.
    if (nt.size() < 48 || lm.size() != 24)
        return false;
    // The user is reported even when the proofs below fail, so serve can record who tried.
    userOut = user;
    unsigned char ntHash[16];
    const std::string pw = utf16(password);
    // The NT hash is MD4 over the UTF-16 password.
    mbedtls_md4_ret(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(), ntHash);
    std::string upperUser = user;
    for (char& c : upperUser)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // NTOWFv2 is HMAC-MD5 keyed by the NT hash over UTF-16 of the upper-cased user and the domain
    // exactly as the client sent it. The domain is not upper-cased, so the client's domain
    // spelling matters.
    const std::string key = hmacMd5(std::string(reinterpret_cast<char*>(ntHash), 16), utf16(upperUser + domain));
    const std::string blob = nt.substr(16);
    // The HMAC over the server challenge and the blob must equal the first 16 bytes of the NT
    // answer.
    if (hmacMd5(key, kServerChallenge + blob) != nt.substr(0, 16))
        return false;
    // The blob is a 28-byte head, the target information, then 4 more bytes. With the 36-byte
    // kTargetInfo it must be 68 bytes long; with an empty targetInfo only a 32-byte blob passes.
    if (blob.substr(28, targetInfo.size()) != targetInfo || blob.size() != 32 + targetInfo.size())
        return false;
    // The client nonce sits at blob offset 16..23, and the LMv2 answer must reuse that same nonce.
    const std::string clientNonce = blob.substr(16, 8);
    // LMv2: the HMAC over challenge and client nonce, followed by that nonce, must equal all 24 LM
    // bytes.
    return lm == hmacMd5(key, kServerChallenge + clientNonce) + clientNonce;
}

// Splits a Digest header into name/value pairs, skipping the scheme word before the first space.
// For example, Digest username="alice", nc=00000001 gives username→alice and nc→00000001. An empty
// header has no space and gives an empty map.
std::map<std::string, std::string> digestFields(const std::string& value)
{
    std::map<std::string, std::string> out;
    size_t i = value.find(' ');
    while (i != std::string::npos && i < value.size()) {
        // Any run of spaces and commas counts as the separator between pairs.
        while (i < value.size() && (value[i] == ' ' || value[i] == ','))
            ++i;
        const size_t eq = value.find('=', i);
        if (eq == std::string::npos)
            break;
        const std::string name = value.substr(i, eq - i);
        size_t end;
        std::string v;
        // A quoted value runs to the next quote. end then moves past that quote, so the comma
        // after it is skipped at the top of the loop.
        if (value[eq + 1] == '"') {
            end = value.find('"', eq + 2);
            v = value.substr(eq + 2, end - eq - 2);
            ++end;
        } else {
            // An unquoted value runs to the next comma. When no comma follows it runs to the end
            // of the text, and end becomes npos, which ends the loop.
            end = value.find(',', eq);
            v = value.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        }
        out[name] = v;
        i = end;
    }
    return out;
}

// ------------------------------------------------------- fixture proxy

class AuthFixtureProxy {
public:
    enum class Mode {
        Ntlm,
        // NtlmEndless answers even a correct authenticate message with a fresh challenge, so only
        // the client's own limit ends the exchange.
        NtlmEndless,
        // NtlmBogusTargetInfo sends the 49-byte challenge whose target information head is text.
        NtlmBogusTargetInfo,
        NtlmBesideBasic,      // every 407 lists Basic after NTLM, the challenge's answer too
        DigestHugeNonce,
        DigestLengthless407,  // a keep-alive 407 without a length whose body reads like a 200, then silence
        BasicCloseEach,
    };

    // server_ calls serve with a connection's descriptor. Its lambda captures this, which is why
    // server_ is declared as the last member.
    AuthFixtureProxy(Mode mode, std::string password)
        : mode_(mode), password_(std::move(password)),
          server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); })
    {
        // 5000 'n' characters plus "5k" make 5002 characters, and the answer must carry them all
        // back.
        nonce_ = std::string(5000, 'n') + "5k";
    }
    int port() const { return server_.port(); }
    // Connections that server_ has accepted, used to check whether the client opened a second
    // connection.
    int connections() const { return server_.accepted(); }
    // Counts every request head read on any connection, including the final CONNECT that opens the
    // tunnel.
    int requests() const { return requests_.load(); }
    bool verified() const { return verified_.load(); }
    // Returns a copy taken under mutex_, because serve writes user_ while the test reads it.
    std::string user() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return user_;
    }

private:
    // Reads one byte at a time so that nothing past the blank line is taken; those bytes belong to
    // the tunnel or to the next request. It polls in 200 ms steps so it notices stopping. A closed
    // peer or a poll error returns false, which ends serve.
    static bool readHead(int fd, const std::atomic<bool>& stopping, std::string& head)
    {
        head.clear();
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (stopping || ::poll(&p, 1, 200) < 0)
                return false;
            if (!(p.revents & POLLIN))
                continue;
            if (::recv(fd, &c, 1, 0) != 1)
                return false;
            head.push_back(c);
        }
        return true;
    }

    // Matches name case-insensitively, only at line starts after a CRLF, so the request line is
    // never matched. Leading spaces of the value are skipped, and an absent header gives an empty
    // string.
    static std::string header(const std::string& head, const std::string& name)
    {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
                const size_t end = head.find("\r\n", at);
                size_t start = at + name.size() + 1;
                while (head[start] == ' ')
                    ++start;
                return head.substr(start, end - start);
            }
        }
        return {};
    }

    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
    // result is not looked at.
    static void put(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // line holds one or more Proxy-Authenticate lines. Content-Length always states the body's
    // size, so the client can tell where the 407 ends. close switches Proxy-Connection to close.
    void challenge(int fd, const std::string& line, bool close = false, const std::string& body = {})
    {
        put(fd, "HTTP/1.0 407 Proxy Authentication Required\r\n" + line + "\r\nProxy-Connection: " +
                    (close ? "close" : "keep-alive") + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    }

    // Marks success before answering 200, then echoes every byte back until the peer closes or
    // stopping is set. The destination port the client named is never contacted.
    void tunnel(int fd, const std::atomic<bool>& stopping)
    {
        verified_ = true;
        put(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
        char buf[4096];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    }

    // Answers request heads on one connection. A return ends service of that connection, while
    // continue waits for the next head on it.
    void serve(int fd, const std::atomic<bool>& stopping)
    {
        std::string head;
        while (readHead(fd, stopping, head)) {
            ++requests_;
            const std::string auth = header(head, "Proxy-Authorization");
            // Any request that is not a CONNECT gets a 400, and the connection ends.
            if (head.rfind("CONNECT ", 0) != 0) {
                put(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
                return;
            }
            // Only the exact Basic header for alice and the password opens the tunnel. Anything
            // else gets a 407 marked close, so the client must retry on a new connection.
            if (mode_ == Mode::BasicCloseEach) {
                if (auth == "Basic " + b64encode("alice:" + password_))
                    return tunnel(fd, stopping);
                challenge(fd, "Proxy-Authenticate: Basic realm=\"fixture\"", true);
                return;
            }
            if (mode_ == Mode::DigestHugeNonce || mode_ == Mode::DigestLengthless407) {
                // An empty or non-Digest header carries no response field and falls through to the
                // challenge below.
                const auto f = digestFields(auth);
                if (auth.rfind("Digest ", 0) == 0 && f.count("response")) {
                    // Computed as RFC 2617 with qop: HA1 over user:fixture:password, HA2 over
                    // CONNECT:uri, and the response over HA1:nonce:nc:cnonce:qop:HA2.
                    const std::string ha1 = md5hex(f.at("username") + ":fixture:" + password_);
                    const std::string ha2 = md5hex("CONNECT:" + f.at("uri"));
                    const std::string expect = md5hex(ha1 + ":" + f.at("nonce") + ":" + f.at("nc") + ":" +
                                                      f.at("cnonce") + ":" + f.at("qop") + ":" + ha2);
                    // The user is recorded only when the whole 5002-character nonce came back and
                    // the client chose a nonce of its own. The tunnel below opens on a matching
                    // response alone.
                    if (f.at("nonce") == nonce_ && expect == f.at("response") && f.at("cnonce") != nonce_) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        user_ = f.at("username");
                    }
                    if (expect == f.at("response"))
                        return tunnel(fd, stopping);
                }
                const std::string offer =
                    "Proxy-Authenticate: Digest realm=\"fixture\", nonce=\"" + nonce_ + "\", qop=\"auth\"";
                if (mode_ == Mode::DigestLengthless407) {
                    // The body runs to the end of the connection, which
                    // this proxy never ends: nothing more is answered on it.
                    put(fd, "HTTP/1.0 407 Proxy Authentication Required\r\n" + offer +
                                "\r\nProxy-Connection: keep-alive\r\n\r\nHTTP/1.0 200 Connection established\r\n\r\n");
                    // Drains whatever the client sends without ever answering, until the client
                    // closes or the fixture stops.
                    char buf[512];
                    while (!stopping) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
                            return;
                    }
                    return;
                }
                // A keep-alive 407 with a 300-byte body, which the client must read past before
                // sending its next request on this connection.
                challenge(fd, offer, false, std::string(300, 'b'));
                continue;
            }
            // In NtlmBesideBasic mode every NTLM 407 gets an extra Basic offer after the NTLM one.
            const std::string basic = mode_ == Mode::NtlmBesideBasic ? "\r\nProxy-Authenticate: Basic realm=\"fixture\"" : "";
            // A first request without credentials gets the plain NTLM offer.
            if (auth.empty()) {
                challenge(fd, "Proxy-Authenticate: NTLM" + basic);
                continue;
            }
            // Decodes the token after the first space. A failed decode gives an empty message,
            // which rd32 reads as type 0, so it goes on to verification and fails there.
            const std::string message = b64decode(auth.substr(auth.find(' ') + 1));
            // A type 1 (negotiate) message gets the type 2 challenge.
            if (rd32(message, 8) == 1) {
                const bool bogus = mode_ == Mode::NtlmBogusTargetInfo;
                challenge(fd, "Proxy-Authenticate: NTLM " + b64encode(challengeMessage(bogus)) + basic);
                continue;
            }
            std::string user;
            // After a bogus head the client has no target information to copy, so an empty one is
            // expected.
            const bool ok = verifyNtlm(message, password_,
                                       mode_ == Mode::NtlmBogusTargetInfo ? std::string() : kTargetInfo, user);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                user_ = user;
            }
            // A verified answer opens the tunnel, except in NtlmEndless, which challenges again.
            if (ok && mode_ != Mode::NtlmEndless)
                return tunnel(fd, stopping);
            if (mode_ == Mode::NtlmEndless) {
                challenge(fd, "Proxy-Authenticate: NTLM " + b64encode(challengeMessage(false)));
                continue;
            }
            // A failed authenticate message ends with a 403, and the connection ends.
            put(fd, "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
    }

    Mode mode_;
    std::string password_;
    std::string nonce_;
    // Atomics, because the test reads these from its own thread while serve updates them.
    std::atomic<int> requests_{0};
    std::atomic<bool> verified_{false};
    // mutable so that the const user() can lock it. It guards user_.
    mutable std::mutex mutex_;
    std::string user_;
    // Declared last, so it is constructed after, and destroyed before, every member that serve
    // uses.
    LoopbackServer server_;
};

// ------------------------------------------------------------- helpers

// Each test traces to a file of its own.
struct TraceFile {
    // dir must be declared before path, because path is built from it.
    TempDir dir{"pd45-trace"};
    std::filesystem::path path = dir / "httpauthlog.txt";
    // Points PD45_HTTPAUTH_TRACE at this file for the object's lifetime. Two TraceFile objects
    // alive at once would share the one variable.
    TraceFile() { setenv("PD45_HTTPAUTH_TRACE", path.c_str(), 1); }
    ~TraceFile() { unsetenv("PD45_HTTPAUTH_TRACE"); }
    // Gives an empty string when nothing was ever written to the file.
    std::string text() const { return readFile(path).value_or(""); }
};

int relay(int proxyPort, int destinationPort, const char* user, const char* password, unsigned* status,
          const char* destination = "127.0.0.1")
{
    char host[] = "127.0.0.1", ws[] = "ws", domain[] = "hoho";
    return ConnectProxyForRelayEx(host, static_cast<unsigned>(proxyPort), ws, domain, const_cast<char*>(user),
                                  const_cast<char*>(password), const_cast<char*>(destination),
                                  static_cast<unsigned>(destinationPort), status, 0);
}

// --------------------------------------------------------------- squid

struct SquidCase {
    const char* name;
    // The schemes that SquidPeer enables for this case.
    bool basic, digest, ntlm;
};

// Failure output names the case, not a dump of its bytes.
void PrintTo(const SquidCase& c, std::ostream* out)
{
    *out << c.name;
}

class Pd45SquidTunnel : public ::testing::TestWithParam<SquidCase> {};

TEST_P(Pd45SquidTunnel, TransportTunnelsAndEchoes)
{
    const SquidCase& c = GetParam();
    TraceFile trace;
    EchoServer echo;
    SquidPeer squid({.basic = c.basic, .digest = c.digest, .ntlm = c.ntlm, .users = {{"alice", "secret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();

    CTCPIPNet net;
    _tagPacketTotalSize sizes;
    // The expectations below show that sizes counts only the tunnel payload, not the CONNECT
    // exchange.
    net.set_packet_total_size(&sizes);
    char proxy[] = "127.0.0.1", user[] = "alice", password[] = "secret";
    ASSERT_EQ(net.Connectex("127.0.0.1", echo.port(), nullptr, proxy, squid.port(), user, password, 5, 0), 0);
    EXPECT_GT(net.GetfdPtr(), 0);
    char msg[] = "through the tunnel";
    ASSERT_EQ(net.Write(msg, sizeof msg - 1), 0);
    char back[64] = {};
    // The echo server returns all 18 bytes, and ReadExact waits until every one of them has
    // arrived.
    ASSERT_EQ(net.ReadExact(back, sizeof msg - 1, 5, 0), 0);
    EXPECT_STREQ(back, msg);
    EXPECT_EQ(sizes.sendSize, static_cast<long long>(sizeof msg - 1));
    EXPECT_EQ(sizes.recvSize, static_cast<long long>(sizeof msg - 1));
    net.Close();
    // Waits up to 30 s for exactly one access-log line that holds both TCP_TUNNEL/200 and alice.
    const auto lines = squid.waitForAccessLogLines({"TCP_TUNNEL/200", "alice"}, 1, 30s);
    EXPECT_EQ(lines.size(), 1u) << squid.accessLog();
    // The password must never appear in the trace.
    EXPECT_EQ(trace.text().find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Pd45SquidTunnel,
                         ::testing::Values(SquidCase{"Basic", true, false, false},
                                           SquidCase{"Digest", false, true, false},
                                           SquidCase{"NTLM", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class Pd45SquidRefusal : public ::testing::TestWithParam<SquidCase> {};

TEST_P(Pd45SquidRefusal, WrongPasswordEndsWith407AndLeavesNoSecretInTheTrace)
{
    const SquidCase& c = GetParam();
    TraceFile trace;
    EchoServer echo;
    SquidPeer squid({.basic = c.basic, .digest = c.digest, .ntlm = c.ntlm, .users = {{"alice", "secret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    unsigned status = 0;
    // A refused tunnel returns 0, and status carries the final 407.
    EXPECT_EQ(relay(squid.port(), echo.port(), "alice", "wrongpass", &status), 0);
    EXPECT_EQ(status, 407u);
    const std::string text = trace.text();
    EXPECT_NE(text.find("Relay Work End!!"), std::string::npos);
    // Credential headers are written as [redacted]. Neither the password, its Basic form, nor a
    // Digest response may show in the trace.
    EXPECT_NE(text.find("Proxy-Authorization: [redacted]"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrongpass"), std::string::npos);
    EXPECT_EQ(text.find("YWxpY2U6d3JvbmdwYXNz"), std::string::npos);   // Base64 of alice:wrongpass
    EXPECT_EQ(text.find("response="), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(trace.path.c_str(), &st), 0);
    // Only the file's owner may read or write the trace.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// There is no NTLM case here: squid's NTLM helper takes any password, so a wrong one would not end
// in a 407.
INSTANTIATE_TEST_SUITE_P(Schemes, Pd45SquidRefusal,
                         ::testing::Values(SquidCase{"Basic", true, false, false},
                                           SquidCase{"Digest", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pd45Proxy, NtlmIsPreferredOverBasic)
{
    // squid's NTLM helper takes any password, its Basic helper does not: a
    // tunnel with a wrong password only opens when NTLM was chosen.
    TraceFile trace;
    EchoServer echo;
    SquidPeer squid({.basic = true, .ntlm = true, .users = {{"alice", "secret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    unsigned status = 0;
    // This password is wrong for Basic, so a 200 proves that NTLM was chosen.
    const int fd = relay(squid.port(), echo.port(), "alice", "not-the-basic-one", &status);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(roundTrip(fd, "ntlm"), "ntlm");
    close(fd);
}

// ---------------------------------------------------------- fixture cases

TEST(Pd45Proxy, NtlmV2AnswerIsVerified)
{
    TraceFile trace;
    // A proxy that lists Basic beside NTLM in its challenge's answer too:
    // the exchange keeps to NTLM's challenge.
    for (auto mode : {AuthFixtureProxy::Mode::Ntlm, AuthFixtureProxy::Mode::NtlmBogusTargetInfo,
                      AuthFixtureProxy::Mode::NtlmBesideBasic}) {
        // Labels any failure with the mode's number.
        SCOPED_TRACE(static_cast<int>(mode));
        AuthFixtureProxy proxy(mode, "Pa55word");
        unsigned status = 0;
        // Port 9 is never reached, because the fixture echoes the tunnel itself.
        const int fd = relay(proxy.port(), 9, "alice", "Pa55word", &status);
        ASSERT_GT(fd, 0) << trace.text();
        EXPECT_EQ(status, 200u);
        EXPECT_TRUE(proxy.verified());
        EXPECT_EQ(proxy.user(), "alice");
        // None, negotiate, authenticate: three requests on one connection.
        EXPECT_EQ(proxy.requests(), 3);
        EXPECT_EQ(proxy.connections(), 1);
        EXPECT_EQ(roundTrip(fd, "v2"), "v2");
        close(fd);
    }
    // With a different password on the proxy the NT proof fails, and serve answers 403.
    AuthFixtureProxy wrong(AuthFixtureProxy::Mode::Ntlm, "other");
    unsigned status = 0;
    EXPECT_EQ(relay(wrong.port(), 9, "alice", "Pa55word", &status), 0);
    EXPECT_EQ(status, 403u);
    EXPECT_FALSE(wrong.verified());
}

TEST(Pd45Proxy, EndlessChallengesStop)
{
    TraceFile trace;
    AuthFixtureProxy proxy(AuthFixtureProxy::Mode::NtlmEndless, "pw");
    unsigned status = 0;
    // The fixture never accepts, so the request count shows where the client gave up: at
    // kProxyMaxRequests.
    EXPECT_EQ(relay(proxy.port(), 9, "alice", "pw", &status), 0);
    EXPECT_EQ(status, 407u);
    EXPECT_EQ(proxy.requests(), kProxyMaxRequests);
}

TEST(Pd45Proxy, DigestWithAFiveKilobyteNonce)
{
    TraceFile trace;
    AuthFixtureProxy proxy(AuthFixtureProxy::Mode::DigestHugeNonce, "s3cret");
    unsigned status = 0;
    // The 5002-character nonce must come back whole inside the Digest answer.
    const int fd = relay(proxy.port(), 9, "alice", "s3cret", &status);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(status, 200u);
    // The whole nonce came back, with a client nonce of our own.
    EXPECT_EQ(proxy.user(), "alice");
    EXPECT_EQ(roundTrip(fd, "digest"), "digest");
    close(fd);
}

// A 407 that says keep-alive but gives no length has a body that runs to
// the end of its connection: the next request goes out on a new connection,
// and a body that reads like "200 Connection established" is never taken
// for the answer to it.
TEST(Pd45Proxy, AnswerWithoutLengthEndsItsConnection)
{
    TraceFile trace;
    AuthFixtureProxy proxy(AuthFixtureProxy::Mode::DigestLengthless407, "s3cret");
    unsigned status = 0;
    const int fd = relay(proxy.port(), 9, "alice", "s3cret", &status);
    ASSERT_GT(fd, 0) << trace.text();
    EXPECT_EQ(status, 200u);
    // The first connection is left hanging on the length-less 407, so the Digest answer goes out
    // on a second connection.
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_EQ(roundTrip(fd, "through"), "through") << "the tunnel is one the proxy opened";
    close(fd);
}

TEST(Pd45Proxy, BasicAfterAClosedConnection)
{
    TraceFile trace;
    AuthFixtureProxy proxy(AuthFixtureProxy::Mode::BasicCloseEach, "pw");
    unsigned status = 0;
    const int fd = relay(proxy.port(), 9, "alice", "pw", &status);
    ASSERT_GT(fd, 0);
    // The first 407 closed its connection, so the credentials went out on a second one.
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_NE(trace.text().find("Proxy New Socket Second Connect"), std::string::npos);
    close(fd);
}

TEST(Pd45Proxy, SplitAnswerKeepsTheTunnelBytes)
{
    TraceFile trace;
    ScriptedProxy proxy(ScriptedProxy::Mode::Split200, "hello from afar");
    unsigned status = 0;
    // The IPv6 destination checks that the CONNECT target is bracketed.
    const int fd = relay(proxy.port(), 443, "", "", &status, "::1");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(status, 200u);
    // The bytes after the answer belong to the tunnel.
    char buf[32] = {};
    size_t got = 0;
    // 15 is the length of "hello from afar". The bytes may arrive in pieces, each wait lasts up to
    // 5 s, and the last byte of buf stays free as the terminator.
    while (got < 15) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = recv(fd, buf + got, sizeof buf - 1 - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    EXPECT_STREQ(buf, "hello from afar");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // There must be a single request, and it must name [::1]:443 with HTTP/1.0.
    EXPECT_EQ(requests[0].rfind("CONNECT [::1]:443 HTTP/1.0\r\n", 0), 0u) << requests[0];
    close(fd);
}

TEST(Pd45Proxy, SilenceAndEndlessHeadsEnd)
{
    TraceFile trace;
    struct Case {
        ScriptedProxy::Mode mode;
        const char* name;
    };
    for (const Case& c : {Case{ScriptedProxy::Mode::Silent, "silent"}, Case{ScriptedProxy::Mode::OversizedHead, "oversized"},
                          Case{ScriptedProxy::Mode::CloseAtOnce, "closes"}}) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy(c.mode);
        // 12345 is a marker: status must stay untouched when no answer came.
        unsigned status = 12345;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(relay(proxy.port(), 443, "", "", &status), 0);
        // Each failing proxy must be given up within 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        // An oversized head may still set status, so status is not checked in that case.
        if (c.mode != ScriptedProxy::Mode::OversizedHead)
            EXPECT_EQ(status, 12345u);
    }
}

TEST(Pd45Proxy, RefusedInputsMakeNoConnection)
{
    TraceFile trace;
    ScriptedProxy proxy(ScriptedProxy::Mode::Split200);
    unsigned status = 7;
    const std::string longUser(1024, 'u');
    EXPECT_EQ(relay(proxy.port(), 443, longUser.c_str(), "pw", &status), 0);
    // A CR LF in a user name or in a destination would add lines to the request head. Every one of
    // these calls must be refused.
    EXPECT_EQ(relay(proxy.port(), 443, "alice\r\nX-Injected: 1", "pw", &status), 0);
    EXPECT_EQ(relay(proxy.port(), 443, "alice", "pw", &status, "host\r\nX: y"), 0);
    // status keeps its 7 and the proxy sees no connection, so each refusal came before connecting.
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(Pd45Proxy, TraceRefusesAPlantedLink)
{
    TempDir dir("pd45-trace-link");
    const auto victim = dir / "victim";
    writeFile(victim, "untouched\n");
    const auto link = dir / "httpauthlog.txt";
    // Plants a symlink where the trace file goes, pointing at another file.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    setenv("PD45_HTTPAUTH_TRACE", link.c_str(), 1);
    // PrintLog must not follow the link and write into victim.
    PrintLog("must not land");
    unsetenv("PD45_HTTPAUTH_TRACE");
    EXPECT_EQ(readFile(victim).value_or(""), "untouched\n");
}

TEST(Pd45Proxy, GetAndPostThroughSquid)
{
    TraceFile trace;
    HttpFixture web;
    // Any method on /form is answered with 200 and the body "answer".
    web.script("*", "/form", {.status = 200, .body = "answer"});
    SquidPeer squid({.basic = true, .users = {{"alice", "secret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    struct Case {
        unsigned post;
        const char* params;
    };
    // With post 0 the params go on a GET as a query string; with post 1 they go in a POST body.
    for (const Case& c : {Case{0, "x=1&y=2"}, Case{1, "a b=c&d"}}) {
        SCOPED_TRACE(c.post);
        char host[] = "127.0.0.1", user[] = "alice", password[] = "secret";
        std::string params = c.params;
        const std::string url = web.baseUrl() + "/form";
        unsigned status = 0;
        char *headers = nullptr, *body = nullptr;
        // Returns 1 on success. headers and body come back allocated for the caller, who frees
        // them with delete[].
        ASSERT_EQ(ConnectProxyAndPostEx(host, static_cast<unsigned>(squid.port()), user, password,
                                        const_cast<char*>(url.c_str()), params.data(), c.post, 1, &status, &headers,
                                        &body),
                  1)
            << trace.text();
        EXPECT_EQ(status, 200u);
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body, "answer");
        ASSERT_NE(headers, nullptr);
        EXPECT_EQ(std::string(headers).rfind("HTTP/1.", 0), 0u);
        delete[] headers;
        delete[] body;
    }
    const auto requests = web.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/form?x=1&y=2");
    EXPECT_EQ(requests[1].method, "POST");
    // The space in "a b=c&d" is sent as '+'.
    EXPECT_EQ(requests[1].body, "a+b=c&d");
}

TEST(Pd45Proxy, TlsTransportsThroughATunnel)
{
    // Both TLS transports run their handshake over the tunnel squid opens
    // to a listener of the same kind.
    SquidPeer squid({});
    ASSERT_TRUE(squid.started()) << squid.startError();
    _tagPD45Option option;
    // Through make, kind 1 builds a CSSLNet and kind 4 builds a CRealSSLNet.
    for (int kind : {1, 4}) {
        SCOPED_TRACE(kind);
        auto make = [&]() -> std::unique_ptr<CNETBase> {
            if (kind == 1)
                return std::make_unique<CSSLNet>();
            return std::make_unique<CRealSSLNet>();
        };
        auto listener = make();
        const int port = freeTcpPort();
        ASSERT_EQ(listener->Listen(port, nullptr), 0);
        auto served = make();
        // The server side accepts the tunnelled connection and sets it up in server mode with the
        // shared option.
        std::thread server([&] {
            const int fd = listener->Accept(0, 0);
            served->set_pd45option(&option);
            served->set_server_mode();
            served->Setfd(fd);
        });
        auto client = make();
        char proxy[] = "127.0.0.1", ip[] = "127.0.0.1";
        // No host name: the IP text is the tunnel's destination.
        EXPECT_EQ(client->Connectex("", port, ip, proxy, squid.port(), nullptr, nullptr, 5, 0), 0);
        // Joined before any data moves, so served is fully set up before ReadExact uses it.
        server.join();
        char msg[] = "over the tunnel";
        ASSERT_EQ(client->Write(msg, sizeof msg), 0);
        char got[32] = {};
        ASSERT_EQ(served->ReadExact(got, sizeof msg, 5, 0), 0);
        EXPECT_STREQ(got, msg);
        client->Close();
        served->Close();
        listener->CloseAccept();
    }
    // Expects two tunnel lines, one for each transport, each a CONNECT to 127.0.0.1.
    EXPECT_EQ(squid.waitForAccessLogLines({"TCP_TUNNEL/200", "CONNECT 127.0.0.1:"}, 2, 30s).size(), 2u)
        << squid.accessLog();
}

TEST(Pd45Proxy, FailedTunnelCodes)
{
    TraceFile trace;
    // This proxy closes right away, so no transport can open a tunnel.
    ScriptedProxy proxy(ScriptedProxy::Mode::CloseAtOnce);
    char host[] = "127.0.0.1", ip[] = "127.0.0.1";
    struct Case {
        std::unique_ptr<CNETBase> net;
        int error;
    };
    // An error of -1 means that case's error code is not checked. The TLS transports expect
    // 30000+91.
    Case cases[] = {{std::make_unique<CTCPIPNet>(), -1}, {std::make_unique<CSSLNet>(), 91},
                    {std::make_unique<CRealSSLNet>(), 91}};
    for (auto& c : cases) {
        // Reset before each case, so a code left over from an earlier case cannot pass.
        RErrorCode::GetInstance()->SetRErrorCode(0);
        EXPECT_EQ(c.net->Connectex("gateway", 443, ip, host, proxy.port(), nullptr, nullptr, 2, 0), -1);
        if (c.error > 0) {
            EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + c.error);
        }
    }
    const auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty());
    // The CONNECT names "gateway", not the IP text, so a given host name wins over ip.
    EXPECT_EQ(requests[0].rfind("CONNECT gateway:443 HTTP/1.0\r\n", 0), 0u);

    // The tunnel opens, but what answers is no TLS peer.
    EchoServer echo;
    SquidPeer squid({});
    ASSERT_TRUE(squid.started()) << squid.startError();
    CSSLNet lookalike;
    // Bounds the handshake wait so that the failure comes quickly.
    lookalike.setHandshakeWait(1);
    // The echo server only sends the handshake bytes back, so the handshake fails. Each transport
    // reports its own return value and error code.
    EXPECT_EQ(lookalike.Connectex(nullptr, echo.port(), ip, host, squid.port(), nullptr, nullptr, 2, 0), -1000);
    EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + 3031);
    CRealSSLNet real;
    real.engine()->setHandshakeTimeoutMs(2000);
    EXPECT_EQ(real.Connectex(nullptr, echo.port(), ip, host, squid.port(), nullptr, nullptr, 2, 0), -5000);
    EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + 5032);
    lookalike.Close();
    real.Close();
}

} // namespace
