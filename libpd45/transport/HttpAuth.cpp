/*
 * Builds Proxy-Authorization header lines for Basic, Digest and NTLM (NTLMv2 responses), plus the
 * exported NTLM and Digest helpers they rely on. AddAuthorizationHeader passes the method to
 * AddAuthorizationLine, which picks a scheme by the method's prefix. Basic is sent at most once
 * per CHttpAuth object (basicFlag). NTLM needs two calls: the first sends a negotiate message and
 * sets ntlmFlag, the second decodes the server's Base64 challenge and answers it with ntlmType3.
 * Byte buffers handed out by the exported functions come from newmem and are freed with delete[].
 * ntlmDebug is the only state shared across the process.
 */
#include "HttpAuth.h"

#include "AuthCrypto.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <vector>

namespace {

// Set by debugModeSet; while nonzero, debugDump prints each NTLM message in hex to stdout.
std::atomic<int> ntlmDebug{0};

// The string must already extend past at + 1 (or at + 3 for putLe32): these overwrite bytes and
// never append.
void putLe16(std::string& m, size_t at, uint16_t v)
{
    m[at] = static_cast<char>(v & 0xff);
    m[at + 1] = static_cast<char>(v >> 8);
}

void putLe32(std::string& m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// UTF-8 text as UTF-16LE, at most 64 UTF-16 units. Bytes that are not valid
// UTF-8 are taken as single characters (Latin-1), as plain 8-bit text was.
std::string utf16le(const char* text)
{
    std::string out;
    if (!text)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t units = 0;
    auto push = [&](uint32_t u) {
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
        ++units;
    };
    // Stops at 64 units even in the middle of the text; the result is at most 128 bytes.
    while (*p && units < 64) {
        uint32_t cp = *p;
        int extra = 0;
        if (cp >= 0xf0 && cp < 0xf8) { cp &= 0x07; extra = 3; }
        else if (cp >= 0xe0) { cp &= 0x0f; extra = 2; }
        else if (cp >= 0xc0) { cp &= 0x1f; extra = 1; }
        // Only lead bytes 0xc2..0xf4 may start a sequence, and every continuation byte must be
        // 10xxxxxx. The check stops at the first bad byte, so it never reads past a terminator.
        bool valid = *p < 0x80 || (*p >= 0xc2 && *p < 0xf5);
        for (int k = 1; valid && k <= extra; ++k)
            valid = (p[k] & 0xc0) == 0x80;
        // A rejected byte becomes one unit of its own. Example: 0xE9 followed by "x" gives E9 00
        // and then "x", while the valid pair C3 A9 gives the single unit E9 00.
        if (!valid || *p >= 0xf8 || (*p >= 0x80 && *p < 0xc0)) {
            push(*p);
            ++p;
            continue;
        }
        for (int k = 1; k <= extra; ++k)
            cp = cp << 6 | (p[k] & 0x3f);
        p += extra + 1;
        // Code points above 0xFFFF become a surrogate pair. Example: U+1F600 leaves 0xF600, giving
        // units 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            // A pair that would cross the 64-unit limit is dropped whole rather than split.
            if (units + 2 > 64)
                break;
            cp -= 0x10000;
            push(0xd800 | (cp >> 10));
            push(0xdc00 | (cp & 0x3ff));
        } else {
            push(cp);
        }
    }
    return out;
}

std::string upperAscii(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Case-insensitive prefix test; a null text never matches.
bool startsWithNoCase(const char* text, const char* prefix)
{
    return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Example: 3 bytes give a 17-byte buffer (4 characters, 13 spare), more than ToBase64's room
// checks need to emit every group.
std::string base64(const std::string& bytes)
{
    // Enough room for every group (whole groups need 11 bytes of room left).
    std::vector<char> buf(Base64Length(bytes.size()) + 13);
    ToBase64(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
             static_cast<int>(buf.size()));
    return std::string(buf.data());
}

void debugDump(const char* heading, const std::string& message)
{
    if (!ntlmDebug.load())
        return;
    std::printf("%s", heading);
    printmem(reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()));
}

std::string hexLower(const unsigned char* p, size_t n)
{
    char out[3];
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(out, sizeof out, "%02x", p[i]);
        s += out;
    }
    return s;
}

} // namespace

// Retries until all n bytes are filled; a call that returns 0 or fails is simply repeated, so this
// never returns short.
void pd45RandomBytes(unsigned char* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got > 0)
            done += static_cast<size_t>(got);
    }
}

// Walks the type/length pairs that start at the 16-bit offset in bytes 44..45, adds 4 for the
// terminating pair of type 0, and stops early at a pair that would overrun the message. Example:
// start 56, one pair with type 2 and size 10, then type 0, gives length 14 + 4 = 18. offset stays
// 0 when the start is out of range.
int pd45NtlmTargetInfo(const unsigned char* challenge, int challengeLength, int* offset)
{
    if (offset)
        *offset = 0;
    if (!challenge || challengeLength <= 48)
        return 0;
    const int start = le16(challenge + 44);
    if (start < 48 || start >= challengeLength)
        return 0;
    int pos = start, length = 0;
    while (pos + 4 <= challengeLength) {
        const int type = le16(challenge + pos), size = le16(challenge + pos + 2);
        if (type == 0) {
            length += 4;
            break;
        }
        if (pos + 4 + size > challengeLength)
            break;
        length += 4 + size;
        pos += 4 + size;
    }
    if (offset)
        *offset = start;
    return length;
}

// key is the 16-byte NTLMv2 hash, and challenge points at the 8-byte server challenge. NT =
// HMAC-MD5(key, challenge + blob) followed by the blob; LM = HMAC-MD5(key, challenge + nonce)
// followed by the nonce, 24 bytes. Example: target information of 18 bytes gives a 50-byte blob
// and a 66-byte NT response.
void pd45Ntlm2Response(const unsigned char* key, const unsigned char* challenge, const unsigned char* targetInfo,
                       int targetInfoLength, const unsigned char* clientNonce, uint64_t timestamp,
                       std::string& nt, std::string& lm)
{
    // NTLMv2 blob:
    //   Index  Description
    //   0      1, 1 (response versions)
    //   2      six zero bytes
    //   8      time stamp, 100 ns since 1601, little-endian
    //   16     client nonce (8)
    //   24     four zero bytes
    //   28     target information of the challenge
    //   28+T   four zero bytes
    std::string blob(28, '\0');
    blob[0] = blob[1] = 1;
    for (int i = 0; i < 8; ++i)
        blob[8 + static_cast<size_t>(i)] = static_cast<char>(timestamp >> (8 * i));
    blob.replace(16, 8, reinterpret_cast<const char*>(clientNonce), 8);
    if (targetInfoLength > 0)
        blob.append(reinterpret_cast<const char*>(targetInfo), static_cast<size_t>(targetInfoLength));
    blob.append(4, '\0');

    std::string data(reinterpret_cast<const char*>(challenge), 8);
    data += blob;
    unsigned char proof[16];
    HashMemMD5(key, 16, data.data(), data.size(), proof);
    nt.assign(reinterpret_cast<char*>(proof), 16);
    nt += blob;

    data.assign(reinterpret_cast<const char*>(challenge), 8);
    data.append(reinterpret_cast<const char*>(clientNonce), 8);
    HashMemMD5(key, 16, data.data(), data.size(), proof);
    lm.assign(reinterpret_cast<char*>(proof), 16);
    lm.append(reinterpret_cast<const char*>(clientNonce), 8);
}

namespace {

// Negotiate message (type 1):
//   Index  Description
//   0      "NTLMSSP\0"
//   8      1
//   12     flags 0xa208b205
//   16     domain length (twice), 20 its offset (32 + workstation length)
//   24     workstation length (twice), 28 its offset (32)
//   32     workstation then domain, upper case, 8-bit
std::string ntlmType1(const char* workstation, const char* domain)
{
    // Names are upper-cased byte by byte and stored as 8-bit text. Example: workstation "PC1" and
    // domain "CORP" put the domain at offset 35, for a 39-byte message.
    const std::string ws = upperAscii(workstation ? workstation : ""), dom = upperAscii(domain ? domain : "");
    std::string m(32, '\0');
    std::memcpy(m.data(), "NTLMSSP", 8);
    putLe32(m, 8, 1);
    putLe32(m, 12, 0xa208b205u);
    putLe16(m, 16, static_cast<uint16_t>(dom.size()));
    putLe16(m, 18, static_cast<uint16_t>(dom.size()));
    putLe32(m, 20, static_cast<uint32_t>(32 + ws.size()));
    putLe16(m, 24, static_cast<uint16_t>(ws.size()));
    putLe16(m, 26, static_cast<uint16_t>(ws.size()));
    putLe32(m, 28, 32);
    return m + ws + dom;
}

// Authenticate message (type 3), 64-byte header:
//   Index  Description
//   0      "NTLMSSP\0", 8: 3
//   12     LM response length (twice), 16 its offset
//   20     NT response length (twice), 24 its offset
//   28     domain length (twice), 32 its offset (64)
//   36     user length (twice), 40 its offset
//   44     workstation length (twice), 48 its offset
//   52     session key length 0 (twice), 56 its offset (= total length)
//   60     flags, copied from the challenge
//   64     domain (upper), user, workstation (upper) in UTF-16LE, LM, NT
// Empty when the challenge is too short to hold its server challenge.
std::string ntlmType3(const unsigned char* challenge, int challengeLength, const char* workstation,
                      const char* domain, const char* user, const char* password, const unsigned char* fixedNonce,
                      uint64_t fixedTime)
{
    // 32 bytes cover the flags at 20..23 and the server challenge at 24..31 that are read below.
    if (!challenge || challengeLength < 32)
        return {};
    const std::string dom = utf16le(upperAscii(domain ? domain : "").c_str());
    const std::string usr = utf16le(user);
    const std::string ws = utf16le(upperAscii(workstation ? workstation : "").c_str());
    int tiOffset = 0;
    const int tiLength = pd45NtlmTargetInfo(challenge, challengeLength, &tiOffset);
    // A 17-byte buffer from newmem; it is wiped before delete[] so the hash does not linger in
    // freed memory.
    unsigned char* key = NTLM2HashPassword(user, domain, password);
    std::string nt, lm;
    unsigned char nonce[8];
    if (fixedNonce)
        std::memcpy(nonce, fixedNonce, 8);
    else
        pd45RandomBytes(nonce, 8);
    // A fixed nonce also selects the fixed time, so tests get repeatable bytes. Otherwise Unix
    // seconds are moved to the 1601 epoch (11644473600 s later) and scaled to 100 ns units, at
    // whole-second resolution.
    const uint64_t stamp =
        fixedNonce ? fixedTime
                   : (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()) +
                      11644473600ULL) * 10000000ULL;
    pd45Ntlm2Response(key, challenge + 24, challenge + tiOffset, tiLength, nonce, stamp, nt, lm);
    std::memset(key, 0, 17);
    delete[] key;

    std::string m(64, '\0');
    std::memcpy(m.data(), "NTLMSSP", 8);
    putLe32(m, 8, 3);
    // Payloads follow the header in order: domain, user, workstation, LM, NT. Example: "CORP" (8
    // bytes), "bob" (6), "PC1" (6) put LM at 84 and NT at 108.
    const uint32_t lmOffset = static_cast<uint32_t>(64 + dom.size() + usr.size() + ws.size());
    const uint32_t total = lmOffset + static_cast<uint32_t>(lm.size() + nt.size());
    auto field = [&](size_t at, size_t length, uint32_t offset) {
        putLe16(m, at, static_cast<uint16_t>(length));
        putLe16(m, at + 2, static_cast<uint16_t>(length));
        putLe32(m, at + 4, offset);
    };
    field(12, lm.size(), lmOffset);
    field(20, nt.size(), lmOffset + static_cast<uint32_t>(lm.size()));
    field(28, dom.size(), 64);
    field(36, usr.size(), static_cast<uint32_t>(64 + dom.size()));
    field(44, ws.size(), static_cast<uint32_t>(64 + dom.size() + usr.size()));
    // The empty session key points at the end of the message.
    field(52, 0, total);
    m.replace(60, 4, reinterpret_cast<const char*>(challenge + 20), 4);
    return m + dom + usr + ws + lm + nt;
}

// newmem zero-fills size + 1 bytes, so the copy ends with a NUL even though NTLM messages hold
// zero bytes of their own; callers must use the returned length, not strlen.
char* copyOut(const std::string& s)
{
    char* out = newmem(static_cast<int>(s.size()) + 1);
    std::memcpy(out, s.data(), s.size());
    return out;
}

} // namespace

// For tests of the message layout with a fixed nonce and time.
std::string pd45NtlmType3ForTest(const unsigned char* challenge, int challengeLength, const char* workstation,
                                 const char* domain, const char* user, const char* password,
                                 const unsigned char* nonce, uint64_t timestamp)
{
    return ntlmType3(challenge, challengeLength, workstation, domain, user, password, nonce, timestamp);
}

extern "C" {

// The user and password arguments are ignored; the return value is the message length in bytes.
int HTTPNTLMAuthRequest(char** message, const char* workstation, const char* domain, const char*, const char*)
{
    const std::string m = ntlmType1(workstation, domain);
    debugDump("NTLM Request:\n", m);
    *message = copyOut(m);
    return static_cast<int>(m.size());
}

int HTTPNTLMAuthResponse(char** message, const unsigned char* challenge, int challengeLength,
                         const char* workstation, const char* domain, const char* user, const char* password)
{
    // No challenge, or one of a negative length: no bytes to show (and
    // none to build from: the message is refused below).
    debugDump("NTLM Challenge:\n", std::string(reinterpret_cast<const char*>(challenge),
                                               challenge && challengeLength > 0 ? static_cast<size_t>(challengeLength)
                                                                                : 0));
    const std::string m =
        ntlmType3(challenge, challengeLength, workstation, domain, user, password, nullptr, 0);
    *message = m.empty() ? nullptr : copyOut(m);
    debugDump("NTLM Response:\n", m);
    return static_cast<int>(m.size());
}

// Returns the MD4 of the UTF-16LE password in a zeroed 21-byte buffer; bytes 16..20 stay zero.
unsigned char* NTLMHashPassword(const char* password)
{
    const std::string pw = utf16le(password);
    auto* out = reinterpret_cast<unsigned char*>(newmem(21));
    MD4Buffer(pw.data(), pw.size(), out);
    return out;
}

unsigned char* NTLM2HashPassword(const char* user, const char* domain, const char* password)
{
    unsigned char* ntHash = NTLMHashPassword(password);
    // User and domain are joined without a separator, upper-cased together and converted to
    // UTF-16LE; the result is the message for an HMAC-MD5 keyed with the NT hash.
    const std::string who = utf16le(upperAscii(std::string(user ? user : "") + (domain ? domain : "")).c_str());
    auto* out = reinterpret_cast<unsigned char*>(newmem(17));
    HashMemMD5(ntHash, 16, who.data(), who.size(), out);
    std::memset(ntHash, 0, 21);
    delete[] ntHash;
    return out;
}

// The two unnamed strings are ignored. challenge is the whole challenge message (server challenge
// at +24), with the target information located as pd45NtlmTargetInfo reports it. Always returns 1
// and hands out two newmem buffers.
int NTLM2CalcResponse(unsigned char** ntResponse, int* ntLength, unsigned char** lmResponse, int* lmLength,
                      const char*, const char*, const unsigned char* key, const unsigned char* challenge,
                      int targetInfoOffset, int targetInfoLength)
{
    unsigned char nonce[8];
    pd45RandomBytes(nonce, 8);
    const uint64_t stamp = (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()) +
                            11644473600ULL) * 10000000ULL;
    std::string nt, lm;
    pd45Ntlm2Response(key, challenge + 24, challenge + targetInfoOffset, targetInfoLength, nonce, stamp, nt, lm);
    *ntResponse = reinterpret_cast<unsigned char*>(copyOut(nt));
    *ntLength = static_cast<int>(nt.size());
    *lmResponse = reinterpret_cast<unsigned char*>(copyOut(lm));
    *lmLength = static_cast<int>(lm.size());
    return 1;
}

int debugModeSet(int on)
{
    ntlmDebug.store(on);
    return 0;
}

// Returns the byte count (two per unit). A null text gives a null buffer and 0.
int unicode(char** out, const char* text)
{
    if (!text) {
        *out = nullptr;
        return 0;
    }
    const std::string u = utf16le(text);
    *out = copyOut(u);
    return static_cast<int>(u.size());
}

char* uppercase(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

char* lowercase(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

// Zero-filled; a size of 0 or below still yields one byte, so the result is never null.
char* newmem(int size) { return new char[size > 0 ? static_cast<size_t>(size) : 1](); }

void printmem(const unsigned char* bytes, int length)
{
    for (int i = 0; i < length; ++i)
        std::printf("%02X", bytes[i]);
    std::printf("\n");
}

// Prints the first byte of each two-byte unit, the low byte for UTF-16LE; an odd last byte is
// skipped.
void printuc(const char* text, int length)
{
    for (int i = 0; i + 1 < length; i += 2)
        std::putchar(text[i]);
    std::printf("\n");
}

// out33 receives 32 lowercase hex digits and the terminator.
void CvtHex(const unsigned char* bin16, char* out33)
{
    const std::string h = hexLower(bin16, 16);
    std::memcpy(out33, h.c_str(), 33);
}

// HA1 = MD5(user:realm:password), and a null string counts as empty. For md5-sess, the raw 16-byte
// HA1 (not its hex) is hashed again with the nonce and client nonce.
void DigestCalcHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* clientNonce, char* out33)
{
    auto feed = [](md5_context& m, const char* s) {
        md5_update(&m, reinterpret_cast<const unsigned char*>(s ? s : ""), s ? std::strlen(s) : 0);
    };
    md5_context m;
    md5_starts(&m);
    feed(m, user);
    feed(m, ":");
    feed(m, realm);
    feed(m, ":");
    feed(m, password);
    unsigned char ha1[16];
    md5_finish(&m, ha1);
    if (algorithm && strcasecmp(algorithm, "md5-sess") == 0) {
        md5_starts(&m);
        md5_update(&m, ha1, 16);
        feed(m, ":");
        feed(m, nonce);
        feed(m, ":");
        feed(m, clientNonce);
        md5_finish(&m, ha1);
    }
    CvtHex(ha1, out33);
}

// ha1 must hold 32 hex digits. HA2 = MD5(method:uri), with ":" and the 32-byte entity hash added
// for auth-int. Any nonempty qop adds nc:cnonce:qop: before HA2 in the response hash.
void DigestCalcResponse(const char* ha1, const char* nonce, const char* nonceCount, const char* clientNonce,
                        const char* qop, const char* method, const char* uri, const char* entityHash, char* out33)
{
    auto feed = [](md5_context& m, const char* s) {
        md5_update(&m, reinterpret_cast<const unsigned char*>(s ? s : ""), s ? std::strlen(s) : 0);
    };
    md5_context m;
    md5_starts(&m);
    feed(m, method);
    feed(m, ":");
    feed(m, uri);
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        feed(m, ":");
        md5_update(&m, reinterpret_cast<const unsigned char*>(entityHash), 32);
    }
    unsigned char bin[16];
    md5_finish(&m, bin);
    char ha2[33];
    CvtHex(bin, ha2);

    md5_starts(&m);
    md5_update(&m, reinterpret_cast<const unsigned char*>(ha1), 32);
    feed(m, ":");
    feed(m, nonce);
    feed(m, ":");
    if (qop && *qop) {
        feed(m, nonceCount);
        feed(m, ":");
        feed(m, clientNonce);
        feed(m, ":");
        feed(m, qop);
        feed(m, ":");
    }
    feed(m, ha2);
    md5_finish(&m, bin);
    CvtHex(bin, out33);
}

} // extern "C"

// ------------------------------------------------------------- CHttpAuth

int CHttpAuth::ValidateAuthenticationMethods(char* methodList, char* preference)
{
    // methodList is a run of NUL-terminated names ended by an empty name. Tokens are tried in
    // preference order, and a name matches when the token starts with it, ignoring case. Example:
    // "Basic\0NTLM\0\0" with "ntlm,basic" becomes "NTLM\0Basic\0\0". Without a preference the
    // result is 1 if there is any name.
    if (!methodList)
        return 0;
    std::vector<char*> names;
    for (char* p = methodList; *p; p += std::strlen(p) + 1)
        names.push_back(p);
    if (!preference)
        return names.empty() ? 0 : 1;
    // Split the preference at commas, in place: a later call on the same
    // text sees only its first token.
    std::vector<char*> tokens;
    for (char* t = preference; t && *t;) {
        tokens.push_back(t);
        char* comma = std::strchr(t, ',');
        if (!comma)
            break;
        *comma = '\0';
        t = comma + 1;
    }
    for (char* token : tokens)
        for (size_t i = 0; i < names.size(); ++i) {
            if (strncasecmp(names[i], token, std::strlen(names[i])) != 0 || !*names[i])
                continue;
            // Rebuild the list with the match first.
            std::vector<std::string> ordered{names[i]};
            for (size_t k = 0; k < names.size(); ++k)
                if (k != i)
                    ordered.emplace_back(names[k]);
            char* p = methodList;
            for (const auto& n : ordered) {
                std::memcpy(p, n.c_str(), n.size() + 1);
                p += n.size() + 1;
            }
            *p = '\0';
            return 1;
        }
    return 0;
}

int CHttpAuth::AddAuthorizationLine(std::string& out, const char* method, const char* challenge,
                                    const char* workstation, const char* domain, const char* user,
                                    const char* password, const char* requestMethod, const char* realm,
                                    const char* nonce, const char* qop)
{
    // Returns 1 when a line was added or there is no method, and 0 when nothing can be sent. A
    // method that starts with neither Basic nor Digest is treated as NTLM.
    if (!method || !*method)
        return 1;
    if (startsWithNoCase(method, "Basic")) {
        // A second Basic request on the same object adds nothing and returns 0.
        if (basicFlag)
            return 0;
        const std::string credentials = std::string(user ? user : "") + ":" + (password ? password : "");
        out += "Proxy-Authorization: Basic " + base64(credentials) + "\r\n";
        basicFlag = 1;
        return 1;
    }
    if (startsWithNoCase(method, "Digest")) {
        // A quote or line break in the user would end the header early.
        if (user && std::strpbrk(user, "\"\r\n"))
            return 0;
        unsigned char random[8];
        pd45RandomBytes(random, sizeof random);
        const std::string clientNonce = hexLower(random, sizeof random);
        char ha1[33], response[33];
        // "md5" is always passed, so the md5-sess path is never taken here. The uri "/", nc
        // 00000001 and an all-zero entity hash are fixed, with a fresh 16-digit client nonce on
        // every call.
        DigestCalcHA1("md5", user, realm, password, nonce, clientNonce.c_str(), ha1);
        const char entity[33] = "00000000000000000000000000000000";
        DigestCalcResponse(ha1, nonce, "00000001", clientNonce.c_str(), qop, requestMethod, "/", entity, response);
        out += std::string("Proxy-Authorization: Digest username=\"") + (user ? user : "") + "\",realm=\"" +
               (realm ? realm : "") + "\",nonce=\"" + (nonce ? nonce : "") + "\",cnonce=\"" + clientNonce +
               "\",uri=\"/\",nc=00000001,response=\"" + response + "\",qop=\"" + (qop ? qop : "") + "\"\r\n";
        return 1;
    }
    if (!ntlmFlag) {
        // Once set, every later NTLM call on this object needs the server challenge.
        ntlmFlag = 1;
        out += "Proxy-Authorization: NTLM " + base64(ntlmType1(workstation, domain)) + "\r\n";
        return 1;
    }
    if (!challenge || !*challenge)
        return 0;
    const size_t textLength = std::strlen(challenge);
    // Room for every whole group of the text plus 3 spare bytes.
    std::vector<unsigned char> decoded(textLength / 4 * 3 + 3);
    const int n = FromBase64Bounded(decoded.data(), decoded.size(), challenge, textLength);
    // The server challenge sits at bytes 24-31.
    if (n < 32)
        return 0;
    const std::string m = ntlmType3(decoded.data(), n, workstation, domain, user, password, nullptr, 0);
    if (m.empty())
        return 0;
    out += "Proxy-Authorization: NTLM " + base64(m) + "\r\n";
    return 1;
}

// Appends to the NUL-terminated text already in destination, within DestinationCapacity bytes; a
// line that does not fit leaves destination unchanged and returns 0. The unsigned pointer is
// ignored.
int CHttpAuth::AddAuthorizationHeader(char* destination, char* methodList, char* challenge, char* workstation,
                                      char* domain, char* user, char* password, unsigned*, char* requestMethod,
                                      char* realm, char* nonce, char* qop)
{
    if (!destination)
        return 0;
    std::string line;
    const int rc = AddAuthorizationLine(line, methodList, challenge, workstation, domain, user, password,
                                        requestMethod, realm, nonce, qop);
    if (rc != 1)
        return rc;
    const size_t used = strnlen(destination, DestinationCapacity);
    if (used + line.size() + 1 > DestinationCapacity)
        return 0;
    std::memcpy(destination + used, line.c_str(), line.size() + 1);
    return 1;
}

// Splits at the first "\" or "/", in place. Example: "CORP\bob" gives domain "CORP" and user
// "bob". Without a separator the domain is a static empty string. An empty user or a doubled
// separator returns 0, with the text already cut.
int CHttpAuth::CrackUserAndDomain(char* text, char** user, char** domain)
{
    static char emptyDomain[] = "";
    if (!text || !user || !domain)
        return 0;
    char* separator = std::strpbrk(text, "\\/");
    if (!separator) {
        *domain = emptyDomain;
        *user = text;
        return 1;
    }
    *separator = '\0';
    char* rest = separator + 1;
    if (!*rest || *rest == '\\' || *rest == '/')
        return 0;
    *domain = text;
    *user = rest;
    return 1;
}

int CHttpAuth::BufferInit(_BUFFER* buffer)
{
    if (!buffer)
        return 0;
    // Existing data is not freed here; call BufferTerminate first on a buffer in use.
    buffer->data = nullptr;
    buffer->size = 0;
    return 1;
}

void CHttpAuth::BufferTerminate(_BUFFER* buffer)
{
    if (!buffer)
        return;
    delete[] buffer->data;
    buffer->data = nullptr;
    buffer->size = 0;
}

// 0, with the buffer as it was, when there is no buffer or the size cannot
// be had: an exported member never throws.
int CHttpAuth::BufferResize(_BUFFER* buffer, uint64_t size)
{
    if (!buffer)
        return 0;
    // Never shrinks. A larger buffer is zero-filled and keeps the old contents; the SIZE_MAX test
    // covers targets where size_t is narrower than 64 bits.
    if (size <= buffer->size)
        return 1;
    char* grown = size > SIZE_MAX ? nullptr : new (std::nothrow) char[size]();
    if (!grown)
        return 0;
    if (buffer->data)
        std::memcpy(grown, buffer->data, buffer->size);
    delete[] buffer->data;
    buffer->data = grown;
    buffer->size = size;
    return 1;
}

// 0, with the buffer as it was, for a negative length, missing bytes or
// buffer, or a text that does not fit in memory.
int CHttpAuth::uuencode(const unsigned char* bytes, int length, _BUFFER* out)
{
    // The Base64 text of the longest input still has an int length.
    constexpr int LengthMax = (INT32_MAX - 16) / 4 * 3;
    if (!out || length < 0 || length > LengthMax || (!bytes && length > 0))
        return 0;
    std::string text;
    try {
        if (length > 0)
            text = base64(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // The buffer receives the text and its terminator; a length of 0 gives an empty text.
    if (!BufferResize(out, text.size() + 1))
        return 0;
    std::memcpy(out->data, text.c_str(), text.size() + 1);
    return 1;
}

// 0 without a text or a buffer, or when the buffer cannot grow.
int CHttpAuth::uudecode(const char* text, _BUFFER* out, int* size)
{
    if (!text || !out)
        return 0;
    // Skips leading blanks and takes the longest run of Base64 characters, so a trailing CR/LF or
    // any other character ends the input.
    while (*text == ' ' || *text == '\t')
        ++text;
    size_t n = 0;
    while (text[n] && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '+' || text[n] == '/' ||
                       text[n] == '='))
        ++n;
    // The decode limit is n/4*3 + 3, which leaves one byte for the terminator.
    if (!BufferResize(out, n / 4 * 3 + 4))
        return 0;
    const int got = FromBase64Bounded(reinterpret_cast<unsigned char*>(out->data), n / 4 * 3 + 3, text, n);
    // Text with a foreign character decodes to 0 bytes but still returns 1.
    const int bytes = got < 0 ? 0 : got;
    out->data[bytes] = '\0';
    if (size)
        *size = bytes;
    return 1;
}
