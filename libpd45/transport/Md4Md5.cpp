// MD4 (RFC 1320) and MD5 (RFC 1321). Both share the Merkle-Damgard framing:
// 64-byte blocks, little-endian words, padding 0x80, zeros, and the bit
// length as a little-endian 64-bit number.
#include "AuthCrypto.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles each 32-bit word from four bytes with the lowest byte first, whatever the host's byte
// order: the bytes 01 02 03 04 give 0x04030201.
inline void loadWords(const unsigned char* block, uint32_t* x)
{
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
}

// Writes the four state words back lowest byte first into 16 bytes, which is the digest's byte
// order.
inline void storeWords(const uint32_t* state, unsigned char* out16)
{
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            out16[4 * i + b] = static_cast<unsigned char>(state[i] >> (8 * b));
}

// Starting state shared by MD4, MD5 and md5_starts.
const uint32_t initialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Runs three rounds of 16 steps. Each step computes t and renames the registers (a takes d, d
// takes c, c takes b, b takes t). Because 16 is a multiple of 4, the names line up again after
// each round, so the final adds go to the matching state words.
void md4Compress(uint32_t* state, const unsigned char* block)
{
    uint32_t x[16];
    loadWords(block, x);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    // Rotation counts per round, picked by the step's position i % 4.
    static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rol(a + F(b, c, d) + x[i], r1[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    // Round 2 reads the words by columns of a 4x4 grid, so step 1 uses x[4]. Round 3 uses its own
    // fixed order in the same way.
    static const int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rol(a + G(b, c, d) + x[order2[i]] + 0x5a827999u, r2[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rol(a + H(b, c, d) + x[order3[i]] + 0x6ed9eba1u, r3[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
}

const uint32_t md5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int md5R[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Unlike MD4, each step adds the rotated sum onto b. The step's round, i / 16, picks both the
// mixing function and the word index g. For example, i = 17 reads x[(85 + 1) % 16] = x[6], and i =
// 33 reads x[(99 + 5) % 16] = x[8].
void md5Compress(uint32_t* state, const unsigned char* block)
{
    uint32_t x[16];
    loadWords(block, x);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        const int round = i / 16;
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + md5K[i] + x[g], md5R[round][i % 4]);
        a = t;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
}

// Feeds bytes through a 64-byte buffer into `compress`.
template <typename Compress>
void absorb(uint32_t* state, uint64_t& count, unsigned char* buffer, const void* data, size_t length,
            Compress compress)
{
    const auto* in = static_cast<const unsigned char*>(data);
    // count is the total number of bytes absorbed so far, so count % 64 is how many bytes wait in
    // buffer from earlier calls. A count of 70 leaves 6 waiting. count is raised before
    // compressing, so it also includes bytes that only get buffered.
    size_t used = static_cast<size_t>(count % 64);
    count += length;
    // Tops up the partial block first. If the input still does not fill it, the bytes stay in
    // buffer for the next call and nothing is compressed.
    if (used) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(buffer + used, in, take);
        in += take;
        length -= take;
        used += take;
        if (used < 64)
            return;
        compress(state, buffer);
    }
    // Whole blocks are compressed straight from the input without copying. A tail of fewer than 64
    // bytes is kept in buffer.
    for (; length >= 64; in += 64, length -= 64)
        compress(state, in);
    if (length)
        std::memcpy(buffer, in, length);
}

template <typename Compress>
void finish(uint32_t* state, uint64_t& count, unsigned char* buffer, Compress compress)
{
    // The bit length is taken before padding because absorbing the padding raises count.
    const uint64_t bits = count * 8;
    unsigned char pad[72] = {0x80};
    const size_t used = static_cast<size_t>(count % 64);
    // Pads so that 8 bytes remain before a block boundary. With 10 bytes buffered, 46 pad bytes
    // plus the 8 length bytes fill one block. With 60 bytes buffered it takes 60 pad bytes, and
    // the block after that one ends the message. The pad length runs from 1 to 64, within pad's 72
    // bytes.
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    absorb(state, count, buffer, pad, padLength, compress);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (8 * i));
    // After the length, count % 64 is 0, so every byte has gone through compress and the buffer is
    // spent.
    absorb(state, count, buffer, length, 8, compress);
}

} // namespace

extern "C" {

void InitMD4Ctx(MD4Ctx* ctx)
{
    // Zeroing clears count, buffer and digest before the starting state is loaded. The same holds
    // for InitMD5Ctx.
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, initialState, sizeof initialState);
}

void ProcessMD4Bytes(MD4Ctx* ctx, const void* data, size_t length)
{
    absorb(ctx->state, ctx->count, ctx->buffer, data, length, md4Compress);
}

// Compresses one raw 64-byte block and leaves count and buffer untouched. Those bytes are
// therefore not part of the length that finish appends.
void MD4ProcessBlock(MD4Ctx* ctx, const unsigned char* block) { md4Compress(ctx->state, block); }

// After this, ctx holds the digest for ReadMD4Ctx. The expected order is Init, then Process calls,
// then Finish, then Read.
void FinishMD4Ctx(MD4Ctx* ctx)
{
    finish(ctx->state, ctx->count, ctx->buffer, md4Compress);
    storeWords(ctx->state, ctx->digest);
}

void ReadMD4Ctx(const MD4Ctx* ctx, unsigned char* out16) { std::memcpy(out16, ctx->digest, 16); }

// One-shot hash of a single buffer on a context on the stack.
void MD4Buffer(const void* data, size_t length, unsigned char* out16)
{
    MD4Ctx ctx;
    InitMD4Ctx(&ctx);
    ProcessMD4Bytes(&ctx, data, length);
    FinishMD4Ctx(&ctx);
    ReadMD4Ctx(&ctx, out16);
}

void InitMD5Ctx(MD5Ctx* ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, initialState, sizeof initialState);
}

void ProcessMD5Bytes(MD5Ctx* ctx, const void* data, size_t length)
{
    absorb(ctx->state, ctx->count, ctx->buffer, data, length, md5Compress);
}

void ProcessMD5Block(MD5Ctx* ctx, const unsigned char* block) { md5Compress(ctx->state, block); }

void FinishMD5Ctx(MD5Ctx* ctx)
{
    finish(ctx->state, ctx->count, ctx->buffer, md5Compress);
    storeWords(ctx->state, ctx->digest);
}

void ReadMD5Ctx(const MD5Ctx* ctx, unsigned char* out16) { std::memcpy(out16, ctx->digest, 16); }

// The 64-bit-field interface runs on 32-bit working copies, so carries out
// of the words never accumulate in the upper halves.
void md5_starts(md5_context* ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < 4; ++i)
        ctx->state[i] = initialState[i];
}

namespace {
// Rebuilds a 32-bit state and a 64-bit byte count from md5_context: total[0] holds the low half
// and total[1] the high half. store splits them back the same way after each call.
struct Md5Words {
    uint32_t state[4];
    uint64_t count;
    explicit Md5Words(const md5_context* ctx) : count(ctx->total[0] | ctx->total[1] << 32)
    {
        for (int i = 0; i < 4; ++i)
            state[i] = static_cast<uint32_t>(ctx->state[i] & 0xffffffffu);
    }
    void store(md5_context* ctx) const
    {
        for (int i = 0; i < 4; ++i)
            ctx->state[i] = state[i];
        ctx->total[0] = count & 0xffffffffu;
        ctx->total[1] = count >> 32;
    }
};
} // namespace

void md5_update(md5_context* ctx, const unsigned char* input, size_t length)
{
    Md5Words words(ctx);
    // The context's own buffer is used in place, so buffered bytes carry over between md5_update
    // calls just as with MD5Ctx.
    absorb(words.state, words.count, ctx->buffer, input, length, md5Compress);
    words.store(ctx);
}

void md5_process(md5_context* ctx, const unsigned char* block)
{
    Md5Words words(ctx);
    md5Compress(words.state, block);
    words.store(ctx);
}

void md5_finish(md5_context* ctx, unsigned char* out16)
{
    Md5Words words(ctx);
    // The padded final state is also stored back into ctx, beside the digest written to out16.
    finish(words.state, words.count, ctx->buffer, md5Compress);
    words.store(ctx);
    storeWords(words.state, out16);
}

// HMAC with MD5 over a 64-byte key block. A key longer than 64 bytes is first hashed down to 16
// bytes. A shorter key is copied in, and the rest of the block stays zero, as does all of it for
// an empty key.
void HashMemMD5(const void* key, size_t keyLength, const void* data, size_t dataLength, unsigned char* out16)
{
    unsigned char keyBlock[64] = {};
    if (keyLength > 64) {
        MD5Ctx k;
        InitMD5Ctx(&k);
        ProcessMD5Bytes(&k, key, keyLength);
        FinishMD5Ctx(&k);
        ReadMD5Ctx(&k, keyBlock);
    } else if (keyLength) {
        std::memcpy(keyBlock, key, keyLength);
    }
    // The inner hash covers the key block XORed with 0x36, followed by the data.
    unsigned char pad[64];
    std::memset(pad, 0x36, sizeof pad);
    memxor(pad, keyBlock, 64);
    MD5Ctx inner;
    InitMD5Ctx(&inner);
    ProcessMD5Bytes(&inner, pad, 64);
    ProcessMD5Bytes(&inner, data, dataLength);
    FinishMD5Ctx(&inner);
    unsigned char innerDigest[16];
    ReadMD5Ctx(&inner, innerDigest);

    // The outer hash covers the key block XORed with 0x5c, followed by the 16-byte inner digest.
    // Its result is the MAC.
    std::memset(pad, 0x5c, sizeof pad);
    memxor(pad, keyBlock, 64);
    MD5Ctx outer;
    InitMD5Ctx(&outer);
    ProcessMD5Bytes(&outer, pad, 64);
    ProcessMD5Bytes(&outer, innerDigest, 16);
    FinishMD5Ctx(&outer);
    ReadMD5Ctx(&outer, out16);
}

// XORs source into destination byte by byte. A length of 0 changes nothing.
void memxor(void* destination, const void* source, size_t length)
{
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < length; ++i)
        d[i] ^= s[i];
}

} // extern "C"
