/*
 * Encrypts and decrypts byte buffers with AES, 3DES or Blowfish in CBC mode through mbed TLS, with
 * text wrappers around AES. Every entry point narrows to CryptoWithData. There cipherFor turns the
 * algorithm code and key length into a cipher, a fresh context is set up with the raw key bytes
 * and PKCS#7 padding, and the whole buffer is processed in one call. The text layer wraps the AES
 * result in Base64 with percent-escaping or in lower-case hex. No state is kept between calls;
 * each call builds and frees its own context.
 */
#include "ZKCryptoModule.h"

#include "Base64.h"
#include "TextUtil.h"

#include <algorithm>
#include <cstdio>
#include <mbedtls/cipher.h>
#include <memory>

namespace {

using Bytes = ZKCryptoModule::Bytes;

constexpr std::size_t kAESBlock = 16;
constexpr std::size_t kDESBlock = 8;

// The mbed TLS cipher for an algorithm code and key length, or the status
// that explains why there is none.
const mbedtls_cipher_info_t* cipherFor(int algorithm, std::size_t keyLength, int& status) {
    // Stays NONE when the algorithm is known but the key length fits none of its sizes, e.g. AES
    // with a 20-byte key, which gives kStatusKeySizeError below; unknown algorithm codes give
    // kStatusParamError instead.
    mbedtls_cipher_type_t type = MBEDTLS_CIPHER_NONE;
    switch (algorithm) {
    case ZKCryptoModule::kAlgorithmAES:
        if (keyLength == 16) type = MBEDTLS_CIPHER_AES_128_CBC;
        else if (keyLength == 24) type = MBEDTLS_CIPHER_AES_192_CBC;
        else if (keyLength == 32) type = MBEDTLS_CIPHER_AES_256_CBC;
        break;
    case ZKCryptoModule::kAlgorithm3DES:
        if (keyLength == 24) type = MBEDTLS_CIPHER_DES_EDE3_CBC;
        break;
    case ZKCryptoModule::kAlgorithmBlowfish:
        // mbed TLS would take 4-byte keys; Blowfish here means 8 to 56 bytes.
        if (keyLength >= 8 && keyLength <= 56) type = MBEDTLS_CIPHER_BLOWFISH_CBC;
        break;
    default:
        status = ZKCryptoModule::kStatusParamError;
        return nullptr;
    }
    if (type == MBEDTLS_CIPHER_NONE) {
        status = ZKCryptoModule::kStatusKeySizeError;
        return nullptr;
    }
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(type);
    if (!info) status = ZKCryptoModule::kStatusParamError;
    return info;
}

// Wrong padding after decryption, as a wrong key or IV usually gives, becomes kStatusDecodeError;
// a ciphertext that is not a whole number of blocks becomes kStatusAlignmentError.
int statusFromMbedtls(int rc) {
    switch (rc) {
    case MBEDTLS_ERR_CIPHER_INVALID_PADDING: return ZKCryptoModule::kStatusDecodeError;
    case MBEDTLS_ERR_CIPHER_FULL_BLOCK_EXPECTED: return ZKCryptoModule::kStatusAlignmentError;
    case MBEDTLS_ERR_CIPHER_ALLOC_FAILED: return ZKCryptoModule::kStatusMemoryFailure;
    default: return ZKCryptoModule::kStatusParamError;
    }
}

struct CipherContext {
    mbedtls_cipher_context_t ctx;
    CipherContext() { mbedtls_cipher_init(&ctx); }
    ~CipherContext() { mbedtls_cipher_free(&ctx); }
};

// Logs the status and yields none, so callers see only the empty optional; decryption failures
// print the same text.
std::optional<Bytes> failed(int status) {
    std::fprintf(stderr, "[ERROR] failed to encrypt|CCCryptoStatus: %d\n", status);
    return std::nullopt;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::optional<Bytes> ZKCryptoModule::CryptoWithData(const Bytes& data, const std::string& key,
                                                    const std::optional<std::string>& iv, int operation,
                                                    int algorithm, std::size_t blockSize) {
    // Key bytes are used as given, so key.size() alone picks the variant: 16, 24 or 32 bytes
    // select AES-128, -192 or -256.
    int status = 0;
    const mbedtls_cipher_info_t* info = cipherFor(algorithm, key.size(), status);
    if (!info) return failed(status);
    // The caller's block size must match the cipher's own, which keeps the IV and the output slack
    // below in step with it; AES with blockSize 8 is refused.
    if ((operation != kEncrypt && operation != kDecrypt) || blockSize != info->block_size)
        return failed(kStatusParamError);

    // No IV means an all-zero block; a short IV is zero-padded and a long one cut, so "abc" under
    // AES becomes those 3 bytes followed by 13 zeros.
    Bytes ivBlock(blockSize, 0);
    if (iv) std::copy_n(iv->begin(), std::min(iv->size(), blockSize), ivBlock.begin());

    CipherContext cipher;
    int rc = mbedtls_cipher_setup(&cipher.ctx, info);
    // Each step runs only after the previous one returned 0, so the first mbed TLS error is the
    // one reported; the key length goes in bits, so 24 bytes are passed as 192.
    if (rc == 0)
        rc = mbedtls_cipher_setkey(&cipher.ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                   static_cast<int>(key.size() * 8), operation == kEncrypt ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT);
    if (rc == 0) rc = mbedtls_cipher_set_padding_mode(&cipher.ctx, MBEDTLS_PADDING_PKCS7);
    if (rc != 0) return failed(statusFromMbedtls(rc));

    // PKCS#7 encryption adds 1 to blockSize bytes, so one extra block always fits: 20 bytes under
    // AES pad to 32 within a 36-byte buffer.
    Bytes out(data.size() + blockSize);
    std::size_t produced = 0;
    rc = mbedtls_cipher_crypt(&cipher.ctx, ivBlock.data(), ivBlock.size(), data.data(), data.size(), out.data(),
                              &produced);
    if (rc != 0) return failed(statusFromMbedtls(rc));
    out.resize(produced);
    return out;
}

std::optional<Bytes> ZKCryptoModule::CryptoAESWithData(const Bytes& data, const std::string& key,
                                                       const std::optional<std::string>& iv, int operation) {
    return CryptoWithData(data, key, iv, operation, kAlgorithmAES, kAESBlock);
}

std::optional<Bytes> ZKCryptoModule::CryptoThreeDESWithData(const Bytes& data, const std::string& key, int operation) {
    // 3DES and Blowfish take no IV from the caller, so both always run from an all-zero IV.
    return CryptoWithData(data, key, std::nullopt, operation, kAlgorithm3DES, kDESBlock);
}

std::optional<Bytes> ZKCryptoModule::CryptoBlowfishWithData(const Bytes& data, const std::string& key, int operation) {
    return CryptoWithData(data, key, std::nullopt, operation, kAlgorithmBlowfish, kDESBlock);
}

std::optional<Bytes> ZKCryptoModule::EncryptionAES(const Bytes& data, const std::string& key,
                                                   const std::optional<std::string>& iv) {
    return CryptoAESWithData(data, key, iv, kEncrypt);
}

std::optional<Bytes> ZKCryptoModule::DecryptionAES(const Bytes& data, const std::string& key,
                                                   const std::optional<std::string>& iv) {
    return CryptoAESWithData(data, key, iv, kDecrypt);
}

std::optional<Bytes> ZKCryptoModule::EncryptionAES(const Bytes& data, const std::string& key,
                                                   const std::optional<std::string>& iv, bool isBaseEncoding,
                                                   const std::optional<std::string>& encodingWords) {
    auto cipher = EncryptionAES(data, key, iv);
    if (!cipher || !isBaseEncoding) return cipher;
    // With the default escape set "+=", the Base64 text "ab+/=" becomes "ab%2B/%3D", while '/'
    // stays as it is.
    return bytesOf(escapeForQuery(Base64::encode(*cipher), encodingWords));
}

std::optional<Bytes> ZKCryptoModule::DecryptionAES(const Bytes& data, const std::string& key,
                                                   const std::optional<std::string>& iv, bool isBaseEncoding) {
    if (!isBaseEncoding) return DecryptionAES(data, key, iv);
    const std::string text = textOf(data);
    // Escaped Base64 is ASCII, so input that is not valid UTF-8 is refused first; each later step
    // also turns its failure into none.
    if (!curalis::text::isValidUtf8(text)) return std::nullopt;
    const auto unescaped = unescapePercent(text);
    if (!unescaped) return std::nullopt;
    const auto cipher = Base64::decode(*unescaped);
    if (!cipher) return std::nullopt;
    return DecryptionAES(*cipher, key, iv);
}

std::optional<std::string> ZKCryptoModule::EncryptionAESWithStr(const std::string& text, const std::string& key,
                                                                const std::optional<std::string>& iv,
                                                                bool isBaseEncoding,
                                                                const std::optional<std::string>& encodingWords) {
    const auto out = EncryptionAES(bytesOf(text), key, iv, isBaseEncoding, encodingWords);
    if (!out) return std::nullopt;
    // Without the flag the ciphertext is written as two hex digits per byte, so 16 bytes give 32
    // characters.
    if (isBaseEncoding) return textOf(*out);
    return curalis::text::lowerHex(out->data(), out->size());
}

std::optional<std::string> ZKCryptoModule::DecryptionAESWithStr(const std::string& text, const std::string& key,
                                                                const std::optional<std::string>& iv,
                                                                bool isBaseEncoding) {
    const auto plain = DecryptionAES(bytesOf(text), key, iv, isBaseEncoding);
    if (!plain) return std::nullopt;
    std::string result = textOf(*plain);
    // Plaintext that is not valid UTF-8 gives none, so only text plaintexts come back through this
    // form.
    if (!curalis::text::isValidUtf8(result)) return std::nullopt;
    return result;
}

std::optional<Bytes> ZKCryptoModule::EncryptionThreeDES(const Bytes& data, const std::string& key) {
    return CryptoThreeDESWithData(data, key, kEncrypt);
}
std::optional<Bytes> ZKCryptoModule::DecryptionThreeDES(const Bytes& data, const std::string& key) {
    return CryptoThreeDESWithData(data, key, kDecrypt);
}
std::optional<Bytes> ZKCryptoModule::EncryptionBlowfish(const Bytes& data, const std::string& key) {
    return CryptoBlowfishWithData(data, key, kEncrypt);
}
std::optional<Bytes> ZKCryptoModule::DecryptionBlowfish(const Bytes& data, const std::string& key) {
    return CryptoBlowfishWithData(data, key, kDecrypt);
}

// Bytes above 0x7F are never in the allowed set, so each byte of a multi-byte UTF-8 character is
// escaped separately.
std::string ZKCryptoModule::escapeForQuery(const std::string& text, const std::optional<std::string>& encodingWords) {
    static constexpr std::string_view kQueryAllowed = "-._~!$&'()*+,;=:@/?";
    // A caller's set replaces the default entirely: encodingWords "/" escapes '/' but leaves '+'
    // and '=' unescaped.
    const std::string escaped = encodingWords && !encodingWords->empty() ? *encodingWords : "+=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool allowed = ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              kQueryAllowed.find(static_cast<char>(c)) != std::string_view::npos) &&
                             escaped.find(static_cast<char>(c)) == std::string::npos;
        if (allowed) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> ZKCryptoModule::unescapePercent(const std::string& text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters: a trailing "%4" makes i + 2 equal to the size and
        // is refused, while "%41" yields 'A'.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Escapes can produce bytes that are not UTF-8, such as a lone "%FF", so the decoded result is
    // checked as a whole.
    if (!curalis::text::isValidUtf8(out)) return std::nullopt;
    return out;
}
