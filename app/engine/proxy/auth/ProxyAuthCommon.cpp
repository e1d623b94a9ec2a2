/*
 * Shared pieces of the proxy answers: finding Proxy-Authenticate challenges in a response head and
 * reading their parameters, Base64 through OpenSSL's block functions, random bytes from OpenSSL,
 * lower-case hex, and wiping secrets. The functions keep no state and do not call one another;
 * parseChallenges yields the params string that challengeParam then searches.
 */
#include "proxy/auth/ProxyAuth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstring>
#include <sstream>

namespace curalis::proxyauth {

std::vector<Challenge> parseChallenges(const std::string& head)
{
    std::vector<Challenge> out;
    std::istringstream in(head);
    const std::string field = "proxy-authenticate:";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The name compares case-insensitively, and a line holding only the field name with
        // nothing after it is skipped like any other header.
        if (line.size() <= field.size() || strncasecmp(line.c_str(), field.c_str(), field.size()) != 0)
            continue;
        std::string value = line.substr(field.size());
        value.erase(0, value.find_first_not_of(" \t"));
        auto sp = value.find(' ');
        Challenge c;
        c.scheme = value.substr(0, sp);
        // Blanks between scheme and params are dropped: for Proxy-Authenticate: Digest realm="x"
        // the scheme is Digest and params is realm="x", while a bare NTLM leaves params empty.
        if (sp != std::string::npos)
            c.params = value.substr(value.find_first_not_of(' ', sp) == std::string::npos ? value.size()
                                                                                          : value.find_first_not_of(' ', sp));
        if (!c.scheme.empty())
            out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::string> challengeParam(const std::string& params, const std::string& name)
{
    size_t i = 0;
    while (i < params.size()) {
        while (i < params.size() && (params[i] == ' ' || params[i] == ','))
            ++i;
        // Running out of '=' ends the search with none, even if later text would hold the name.
        size_t eq = params.find('=', i);
        if (eq == std::string::npos)
            return std::nullopt;
        std::string key = params.substr(i, eq - i);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        i = eq + 1;
        std::string value;
        if (i < params.size() && params[i] == '"') {
            ++i;
            while (i < params.size() && params[i] != '"') {
                // A backslash keeps the character after it, so "a\"b" reads as a"b; a quote that
                // is never closed runs to the end of params.
                if (params[i] == '\\' && i + 1 < params.size())
                    ++i;
                value.push_back(params[i++]);
            }
            ++i;
        } else {
            size_t end = params.find(',', i);
            value = params.substr(i, end == std::string::npos ? std::string::npos : end - i);
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
            i = end == std::string::npos ? params.size() : end;
        }
        // The first member with a matching name wins; later duplicates are never looked at.
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

std::string base64Encode(const Bytes& data)
{
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL, hence the extra byte; 5 bytes give 8 characters in a buffer of 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<Bytes> base64Decode(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so its length is cut by the number of '=':
    // "TQ==" decodes to 3 bytes, then to 1. The size check above makes both indexes valid.
    size_t pad = (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

Bytes randomBytes(size_t n)
{
    Bytes out(n);
    // A failed draw throws instead of handing back bytes that were never filled.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

std::string hexLower(const std::uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

void wipe(std::string& secret)
{
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace curalis::proxyauth
