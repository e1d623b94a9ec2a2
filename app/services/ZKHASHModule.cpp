/*
 * Each public SHA function passes its digest length to EncryptSHA, which chooses the mbedtls
 * one-shot call by that length. It hashes the string's raw bytes and hex-encodes exactly that many
 * digest bytes.
 */
#include "ZKHASHModule.h"

#include "TextUtil.h"

#include <cstdint>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

std::optional<std::string> ZKHASHModule::EncryptionSHA1(const std::string& text) { return EncryptSHA(text, 20); }
std::optional<std::string> ZKHASHModule::EncryptionSHA224(const std::string& text) { return EncryptSHA(text, 28); }
std::optional<std::string> ZKHASHModule::EncryptionSHA256(const std::string& text) { return EncryptSHA(text, 32); }
std::optional<std::string> ZKHASHModule::EncryptionSHA384(const std::string& text) { return EncryptSHA(text, 48); }
std::optional<std::string> ZKHASHModule::EncryptionSHA512(const std::string& text) { return EncryptSHA(text, 64); }

std::optional<std::string> ZKHASHModule::EncryptSHA(const std::string& text, std::size_t length) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // 64 bytes fits the largest digest, SHA-512.
    unsigned char digest[64];
    int rc;
    switch (length) {
    case 20: rc = mbedtls_sha1_ret(in, text.size(), digest); break;
    // A final argument of 1 makes the SHA-256 routine compute SHA-224; the SHA-512 routine
    // likewise computes SHA-384.
    case 28: rc = mbedtls_sha256_ret(in, text.size(), digest, 1); break;
    case 32: rc = mbedtls_sha256_ret(in, text.size(), digest, 0); break;
    case 48: rc = mbedtls_sha512_ret(in, text.size(), digest, 1); break;
    case 64: rc = mbedtls_sha512_ret(in, text.size(), digest, 0); break;
    default: return std::nullopt;
    }
    // A non-zero mbedtls result yields no value, so a partial digest is never returned.
    if (rc != 0) return std::nullopt;
    return curalis::text::lowerHex(digest, length);
}
