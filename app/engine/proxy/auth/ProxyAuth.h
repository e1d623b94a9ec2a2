// Answers to an HTTP proxy's authentication challenge (Proxy-Authenticate),
// one mechanism per file: Basic (clear text), Digest (RFC 2617, MD5) and
// NTLM (version 2 responses). Each builds the value of a
// Proxy-Authorization header. Nothing here logs or keeps a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace curalis::proxyauth {

using Bytes = std::vector<std::uint8_t>;

// One challenge of a Proxy-Authenticate header: the scheme ("Basic",
// "Digest", "NTLM", as sent) and the rest of the value.
struct Challenge {
    std::string scheme;
    std::string params;
};

// Splits every Proxy-Authenticate field of a response head into challenges
// (one per field; a field holding several comma-joined challenges yields
// the first).
std::vector<Challenge> parseChallenges(const std::string& head);

// The auth-param of a challenge, unquoted ("realm", "nonce", ...); none when
// absent. Names compare case-insensitively.
std::optional<std::string> challengeParam(const std::string& params, const std::string& name);

// "Basic " + Base64(user ":" password).
std::string basicAuthorization(const std::string& user, const std::string& password);

// The Digest answer for method and uri (for CONNECT the uri is host:port);
// none when the challenge lacks a nonce or names an algorithm other than
// MD5 / MD5-sess, or a qop other than auth.
std::optional<std::string> digestAuthorization(const std::string& params, const std::string& user,
                                               const std::string& password, const std::string& method,
                                               const std::string& uri);

// The same with the client nonce given (known-answer tests).
std::optional<std::string> digestAuthorizationWith(const std::string& params, const std::string& user,
                                                   const std::string& password, const std::string& method,
                                                   const std::string& uri, const std::string& cnonce);

// NTLM: the negotiate message header value ("NTLM " + Base64 of type 1), and
// the authenticate message answering the server's type 2 message (the
// params of its "NTLM <base64>" challenge). The user may be given as
// DOMAIN\user. None when the type 2 message is malformed.
std::string ntlmNegotiate();
std::optional<std::string> ntlmAuthenticate(const std::string& type2Base64, const std::string& user,
                                            const std::string& password);

// ntlmAuthenticate with the random and time-dependent inputs given:
// the client challenges of the NTLMv2 and LMv2 responses and the time stamp
// (tenths of microseconds since 1601). For known-answer tests.
std::optional<std::string> ntlmAuthenticateWith(const std::string& type2Base64, const std::string& user,
                                                const std::string& password, const Bytes& clientNonce,
                                                const Bytes& lmNonce, std::uint64_t timestamp);

// Shared helpers.
std::string base64Encode(const Bytes& data);
std::optional<Bytes> base64Decode(const std::string& text);
Bytes randomBytes(size_t n);
std::string hexLower(const std::uint8_t* data, size_t n);
// Overwrites a secret held in a string before it is released.
void wipe(std::string& secret);

}  // namespace curalis::proxyauth
