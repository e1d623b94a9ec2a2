// Rijndael: AES (FIPS-197) with 16-byte blocks, and Rijndael with 24- or
// 32-byte blocks; keys of 16, 24 or 32 bytes; ECB, CBC and CFB over whole
// blocks, the chain carried from one call to the next. Misuse throws
// std::exception (no text).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Talmoro {

class CRijndael {
public:
    enum { ECB = 0, CBC = 1, CFB = 2 };

    CRijndael() = default;
    virtual ~CRijndael();

    void MakeKey(const char* key, const char* chain, int keyLength = 16, int blockSize = 16);
    void DefEncryptBlock(const char* in, char* out);
    void DefDecryptBlock(const char* in, char* out);
    void EncryptBlock_AES(const char* in, char* out);
    void DecryptBlock_AES(const char* in, char* out);
    void Encrypt_AES(const char* in, char* out, size_t n, int mode = ECB);
    void Decrypt_AES(const char* in, char* out, size_t n, int mode = ECB);
    void Xor(char* buffer, const char* in);

private:
    void requireKey() const;
    void encryptBlock(const unsigned char* in, unsigned char* out) const;
    void decryptBlock(const unsigned char* in, unsigned char* out) const;

    bool initialised = false;
    int32_t encryptKeys[15][8] = {};
    int32_t decryptKeys[15][8] = {};
    int32_t keyLength = 0;
    int32_t blockSize = 0;
    int32_t rounds = 0;
    char initialChain[32] = {};
    char chain[32] = {};
};

} // namespace Talmoro

// SHA-256 (FIPS 180-4) of exactly one 64-byte message.
struct sha256_32byte_context {
    uint32_t state[8];
};

class Sha256 {
public:
    static void sha256_32byte(const unsigned char* message, unsigned char* digest);
    static void sha256_32byte_starts(sha256_32byte_context* ctx);
    static void sha256_32byte_process(sha256_32byte_context* ctx, const unsigned char* block);
    static void sha256_32byte_process_in_finish(sha256_32byte_context* ctx, const unsigned char* padding);
    static void sha256_finish(sha256_32byte_context* ctx, unsigned char* digest);
    // 2n lower-case hexadecimal digits, no terminator.
    static void byte_array_to_str(const unsigned char* bytes, char* out, int n);
    static void byteToHex(unsigned char byte, char* out2);
    static char charToHex(unsigned char nibble);
};
