// AES, 3DES and Blowfish in CBC mode with PKCS#7 padding, with an optional
// Base64-and-percent-escaped form of the AES result. Keys and IVs are texts
// whose UTF-8 bytes are used as they are (no key derivation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ZKCryptoModule {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Operations and algorithm codes of the cipher core.
    static constexpr int kEncrypt = 0;
    static constexpr int kDecrypt = 1;
    static constexpr int kAlgorithmAES = 0;
    static constexpr int kAlgorithm3DES = 2;
    static constexpr int kAlgorithmBlowfish = 6;

    // Status numbers reported on the console when the core fails.
    static constexpr int kStatusParamError = -4300;
    static constexpr int kStatusMemoryFailure = -4302;
    static constexpr int kStatusAlignmentError = -4303;
    static constexpr int kStatusDecodeError = -4304;
    static constexpr int kStatusKeySizeError = -4310;

    static std::optional<Bytes> EncryptionAES(const Bytes& data, const std::string& key,
                                              const std::optional<std::string>& iv);
    static std::optional<Bytes> DecryptionAES(const Bytes& data, const std::string& key,
                                              const std::optional<std::string>& iv);
    // With isBaseEncoding the ciphertext is returned as the bytes of its
    // Base64 text, percent-escaped (see escapeForQuery).
    static std::optional<Bytes> EncryptionAES(const Bytes& data, const std::string& key,
                                              const std::optional<std::string>& iv, bool isBaseEncoding,
                                              const std::optional<std::string>& encodingWords);
    // With isBaseEncoding the data is read as escaped Base64 text first.
    static std::optional<Bytes> DecryptionAES(const Bytes& data, const std::string& key,
                                              const std::optional<std::string>& iv, bool isBaseEncoding);
    // Text in, text out: the escaped Base64 text with the flag, else the
    // ciphertext as lower-case hexadecimal.
    static std::optional<std::string> EncryptionAESWithStr(const std::string& text, const std::string& key,
                                                           const std::optional<std::string>& iv,
                                                           bool isBaseEncoding,
                                                           const std::optional<std::string>& encodingWords);
    // Decrypts the text's bytes (after undoing the escaped Base64 with the
    // flag) and reads the plaintext as UTF-8.
    static std::optional<std::string> DecryptionAESWithStr(const std::string& text, const std::string& key,
                                                           const std::optional<std::string>& iv,
                                                           bool isBaseEncoding);

    static std::optional<Bytes> EncryptionThreeDES(const Bytes& data, const std::string& key);
    static std::optional<Bytes> DecryptionThreeDES(const Bytes& data, const std::string& key);
    static std::optional<Bytes> EncryptionBlowfish(const Bytes& data, const std::string& key);
    static std::optional<Bytes> DecryptionBlowfish(const Bytes& data, const std::string& key);

    static std::optional<Bytes> CryptoAESWithData(const Bytes& data, const std::string& key,
                                                  const std::optional<std::string>& iv, int operation);
    static std::optional<Bytes> CryptoThreeDESWithData(const Bytes& data, const std::string& key, int operation);
    static std::optional<Bytes> CryptoBlowfishWithData(const Bytes& data, const std::string& key, int operation);

    // The cipher core: CBC with PKCS#7; the IV is zero-filled or cut to the
    // block size. None on failure, with "[ERROR] failed to encrypt|
    // CCCryptoStatus: <status>" on the console.
    static std::optional<Bytes> CryptoWithData(const Bytes& data, const std::string& key,
                                               const std::optional<std::string>& iv, int operation,
                                               int algorithm, std::size_t blockSize);

    // Percent-encodes every byte except the characters allowed in a URL
    // query (ALPHA DIGIT -._~!$&'()*+,;=:@/?) that are not in `encodingWords`;
    // absent or empty `encodingWords` means "+=".
    static std::string escapeForQuery(const std::string& text, const std::optional<std::string>& encodingWords);
    // Undoes percent-encoding; none for a malformed escape or a result that
    // is no valid UTF-8.
    static std::optional<std::string> unescapePercent(const std::string& text);
};
