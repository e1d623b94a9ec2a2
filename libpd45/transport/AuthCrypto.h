// The digests and encodings under the proxy authentication: MD4 (RFC 1320),
// MD5 (RFC 1321) in two interfaces, HMAC-MD5 (RFC 2104), Base64 and DES
// (FIPS 46-3, one block in ECB mode). Exported under their plain names.
#pragma once

#include <cstddef>
#include <cstdint>

#define PD45_API __attribute__((visibility("default")))

struct MD4Ctx {
    uint32_t state[4];
    uint64_t count;          // bytes processed
    unsigned char buffer[64];
    unsigned char digest[16];
};

struct MD5Ctx {
    uint32_t state[4];
    uint64_t count;
    unsigned char buffer[64];
    unsigned char digest[16];
};

// The second MD5 interface: byte counters and state words in 64-bit fields
// (the state is kept to 32 bits).
struct md5_context {
    uint64_t total[2];
    uint64_t state[4];
    unsigned char buffer[64];
};

// DES key schedule: 16 encryption subkey pairs, then the same pairs in
// reverse order for decryption.
struct GLDesCtx {
    uint32_t encryptSubkeys[32];
    uint32_t decryptSubkeys[32];
};

extern "C" {
PD45_API void InitMD4Ctx(MD4Ctx* ctx);
PD45_API void ProcessMD4Bytes(MD4Ctx* ctx, const void* data, size_t length);
PD45_API void MD4ProcessBlock(MD4Ctx* ctx, const unsigned char* block);
PD45_API void FinishMD4Ctx(MD4Ctx* ctx);
PD45_API void ReadMD4Ctx(const MD4Ctx* ctx, unsigned char* out16);
PD45_API void MD4Buffer(const void* data, size_t length, unsigned char* out16);

PD45_API void InitMD5Ctx(MD5Ctx* ctx);
PD45_API void ProcessMD5Bytes(MD5Ctx* ctx, const void* data, size_t length);
PD45_API void ProcessMD5Block(MD5Ctx* ctx, const unsigned char* block);
PD45_API void FinishMD5Ctx(MD5Ctx* ctx);
PD45_API void ReadMD5Ctx(const MD5Ctx* ctx, unsigned char* out16);

PD45_API void md5_starts(md5_context* ctx);
PD45_API void md5_update(md5_context* ctx, const unsigned char* input, size_t length);
PD45_API void md5_process(md5_context* ctx, const unsigned char* block);
PD45_API void md5_finish(md5_context* ctx, unsigned char* out16);

PD45_API void HashMemMD5(const void* key, size_t keyLength, const void* data, size_t dataLength,
                         unsigned char* out16);
PD45_API void memxor(void* destination, const void* source, size_t length);

// Base64 (RFC 4648 alphabet, "=" padding). ToBase64 writes whole groups
// while at least 11 bytes of room remain, then at most one final group
// when at least 5 remain, and always ends the text (capacity > 0).
PD45_API void ToBase64(char* out, const unsigned char* bytes, int length, int capacity);
// Decodes groups of four; a group with "=" ends the text. The byte count,
// or -1 for a character outside the alphabet. `out` needs 3/4 of strlen.
PD45_API int FromBase64(unsigned char* out, const char* text);

PD45_API void GLDesSetKey(GLDesCtx* ctx, const unsigned char* key8);
PD45_API void GLDesEcbCrypt(GLDesCtx* ctx, const unsigned char* in8, unsigned char* out8, int decrypt);
}

// Bounded Base64 decode for text from the wire: at most maxOut bytes; -1 for
// a foreign character or output that would not fit.
int FromBase64Bounded(unsigned char* out, size_t maxOut, const char* text, size_t textLength);
// Base64 length (with padding, without terminator) of n bytes.
inline size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
