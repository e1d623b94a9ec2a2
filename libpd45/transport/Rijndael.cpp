/*
 * Implements the Rijndael block cipher and a SHA-256 of a single 64-byte block. The GF(2^8) tables
 * are built once, on first use, and shared by every instance. MakeKey checks the sizes, expands
 * the key into round keys plus a reversed copy for decryption, and resets the running chain, so it
 * must come before any other cipher call; each of those calls checks this and throws. Encrypt_AES
 * and Decrypt_AES push whole blocks through encryptBlock or decryptBlock, and in CBC and CFB they
 * update the member chain, so one stream can be split over several calls.
 */
#include "Rijndael.h"

#include <cstring>
#include <exception>
#include <mbedtls/platform_util.h>

namespace {

struct Tables {
    unsigned char sbox[256];
    unsigned char inv[256];
    unsigned char exp[256];
    unsigned char log[256];
    Tables()
    {
        // Exponent and logarithm tables of GF(2^8) over x^8+x^4+x^3+x+1,
        // generator 3; then the S-box from the multiplicative inverse and
        // the affine map.
        unsigned char x = 1;
        // Each step multiplies x by 3 (x ^ 2x, reducing by 0x1b when the top bit falls out), so
        // exp walks all 255 nonzero elements: 1, 3, 5, 15, 17 and so on.
        for (int i = 0; i < 255; ++i) {
            exp[i] = x;
            log[x] = static_cast<unsigned char>(i);
            x = static_cast<unsigned char>(x ^ (x << 1) ^ ((x & 0x80) ? 0x1b : 0));
        }
        // exp[255] repeats exp[0] so that the inverse lookup below works for i = 1, where 255 -
        // log[1] = 255; log[0] has no real value and mul never reads it.
        exp[255] = exp[0];
        log[0] = 0;
        for (int i = 0; i < 256; ++i) {
            // b is the multiplicative inverse of i (exponent 255 - log i), and 0 maps to 0; for i
            // = 0 this gives b = 0, and the affine step then gives sbox[0] = 0x63.
            unsigned char b = i ? exp[255 - log[i]] : 0;
            unsigned char s = b;
            // Affine step: b XORed with its left rotations by 1 to 4 bits, then with 0x63.
            for (int k = 1; k <= 4; ++k)
                s ^= static_cast<unsigned char>((b << k) | (b >> (8 - k)));
            s ^= 0x63;
            sbox[i] = s;
            inv[s] = static_cast<unsigned char>(i);
        }
        products();
    }
    unsigned char mul(unsigned char a, unsigned char b) const
    {
        // The two logs add up to at most 508 and are reduced mod 255 because exp repeats with
        // period 255; a zero factor gives zero directly.
        return (a && b) ? exp[(log[a] + log[b]) % 255] : 0;
    }
    // Products by the MixColumns constants, one lookup each.
    unsigned char by2[256], by3[256], by9[256], by11[256], by13[256], by14[256];
    // Runs last in the constructor because mul needs exp and log to be filled already.
    void products()
    {
        for (int i = 0; i < 256; ++i) {
            const auto a = static_cast<unsigned char>(i);
            by2[i] = mul(a, 2);
            by3[i] = mul(a, 3);
            by9[i] = mul(a, 9);
            by11[i] = mul(a, 11);
            by13[i] = mul(a, 13);
            by14[i] = mul(a, 14);
        }
    }
};

// Function-local static, so the tables are built once, on the first call, with initialisation made
// thread-safe by C++11.
const Tables& tables()
{
    static const Tables t;
    return t;
}

// Row shift offsets for blocks of 4, 6 and 8 words.
int shiftOf(int words, int row)
{
    // Each row shifts left by this many columns. Blocks of 4 and 6 words share the offsets; any
    // other word count falls to the 8-word row, and MakeKey admits only 4, 6 or 8.
    static const int offsets[3][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 3, 4}};
    return offsets[words == 4 ? 0 : (words == 6 ? 1 : 2)][row];
}

[[noreturn]] void fail() { throw std::exception(); }

} // namespace

namespace Talmoro {

// The key schedule and the chains are wiped when the cipher goes away.
CRijndael::~CRijndael()
{
    mbedtls_platform_zeroize(encryptKeys, sizeof encryptKeys);
    mbedtls_platform_zeroize(decryptKeys, sizeof decryptKeys);
    mbedtls_platform_zeroize(initialChain, sizeof initialChain);
    mbedtls_platform_zeroize(chain, sizeof chain);
}

// Throws until MakeKey has succeeded once; every public cipher entry point calls this first.
void CRijndael::requireKey() const
{
    if (!initialised)
        fail();
}

void CRijndael::MakeKey(const char* key, const char* chainIn, int keyLen, int block)
{
    auto valid = [](int n) { return n == 16 || n == 24 || n == 32; };
    // All checks run before any member is written, so a rejected call leaves the earlier key and
    // chain as they were.
    if (!key || !valid(keyLen) || !valid(block))
        fail();
    const Tables& t = tables();
    keyLength = keyLen;
    blockSize = block;
    const int nk = keyLen / 4, nb = block / 4;
    // The round count follows the larger of key and block words: a 16-byte key with a 16-byte
    // block gives 10, and a 32-byte key or block gives 14, the most that the 15-row key arrays
    // hold.
    rounds = (nk > nb ? nk : nb) + 6;
    std::memset(initialChain, 0, sizeof initialChain);
    // A null chain keeps the zero vector; otherwise block bytes are read from it.
    if (chainIn)
        std::memcpy(initialChain, chainIn, static_cast<size_t>(block));
    std::memcpy(chain, initialChain, sizeof chain);
    std::memset(encryptKeys, 0, sizeof encryptKeys);
    std::memset(decryptKeys, 0, sizeof decryptKeys);

    // Key schedule over words, most significant byte first.
    const int total = nb * (rounds + 1);
    // 120 words fits the largest schedule: 8 words times 15 round keys.
    uint32_t w[15 * 8];
    for (int i = 0; i < nk; ++i)
        w[i] = static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i + 2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i + 3]));
    auto subWord = [&](uint32_t v) {
        return static_cast<uint32_t>(t.sbox[v >> 24]) << 24 | static_cast<uint32_t>(t.sbox[(v >> 16) & 255]) << 16 |
               static_cast<uint32_t>(t.sbox[(v >> 8) & 255]) << 8 | t.sbox[v & 255];
    };
    unsigned char rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        // On every nk-th word: rotate left one byte, substitute, and XOR the round constant into
        // the top byte. rcon then doubles in GF(2^8): 1, 2, 4, … 0x80, 0x1b, 0x36.
        if (i % nk == 0) {
            temp = subWord(temp << 8 | temp >> 24) ^ static_cast<uint32_t>(rcon) << 24;
            rcon = static_cast<unsigned char>((rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0));
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys (nk = 8) get this extra substitution in the middle of each group.
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // The decryption keys are the same round keys in reverse order, because decryptBlock applies
    // the inverse steps in straight order rather than using transformed keys.
    for (int r = 0; r <= rounds; ++r)
        for (int c = 0; c < nb; ++c) {
            encryptKeys[r][c] = static_cast<int32_t>(w[r * nb + c]);
            decryptKeys[rounds - r][c] = static_cast<int32_t>(w[r * nb + c]);
        }
    // The expanded words are wiped from the stack before returning.
    mbedtls_platform_zeroize(w, sizeof w);
    initialised = true;
}

// State bytes are column-major: byte r + 4c is row r of column c.
void CRijndael::encryptBlock(const unsigned char* in, unsigned char* out) const
{
    const Tables& t = tables();
    const int nb = blockSize / 4;
    unsigned char s[32], tmp[32];
    // Row r of column c takes byte r of the round-key word, counted from the most significant
    // byte, to match the packing in MakeKey.
    auto addKey = [&](int round) {
        for (int c = 0; c < nb; ++c)
            for (int r = 0; r < 4; ++r)
                s[4 * c + r] ^= static_cast<unsigned char>(static_cast<uint32_t>(encryptKeys[round][c]) >> (24 - 8 * r));
    };
    std::memcpy(s, in, static_cast<size_t>(blockSize));
    addKey(0);
    for (int round = 1; round <= rounds; ++round) {
        for (int i = 0; i < blockSize; ++i)
            s[i] = t.sbox[s[i]];
        // ShiftRows: row r takes its byte from column c + offset, wrapping modulo nb. tmp is
        // needed because the shift reads bytes it would otherwise overwrite.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < nb; ++c)
                tmp[4 * c + r] = s[4 * ((c + shiftOf(nb, r)) % nb) + r];
        std::memcpy(s, tmp, static_cast<size_t>(blockSize));
        // The final round skips MixColumns.
        if (round != rounds)
            for (int c = 0; c < nb; ++c) {
                unsigned char* col = s + 4 * c;
                const unsigned char a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                // Multiplies the column by the matrix whose rows are 2 3 1 1 rotated, using the
                // by2 and by3 tables.
                col[0] = static_cast<unsigned char>(t.by2[a0] ^ t.by3[a1] ^ a2 ^ a3);
                col[1] = static_cast<unsigned char>(a0 ^ t.by2[a1] ^ t.by3[a2] ^ a3);
                col[2] = static_cast<unsigned char>(a0 ^ a1 ^ t.by2[a2] ^ t.by3[a3]);
                col[3] = static_cast<unsigned char>(t.by3[a0] ^ a1 ^ a2 ^ t.by2[a3]);
            }
        addKey(round);
    }
    std::memcpy(out, s, static_cast<size_t>(blockSize));
}

void CRijndael::decryptBlock(const unsigned char* in, unsigned char* out) const
{
    const Tables& t = tables();
    const int nb = blockSize / 4;
    unsigned char s[32], tmp[32];
    auto addKey = [&](int step) {
        for (int c = 0; c < nb; ++c)
            for (int r = 0; r < 4; ++r)
                s[4 * c + r] ^= static_cast<unsigned char>(static_cast<uint32_t>(decryptKeys[step][c]) >> (24 - 8 * r));
    };
    std::memcpy(s, in, static_cast<size_t>(blockSize));
    // Starts with the last encryption round key, because decryptKeys is stored reversed.
    addKey(0);
    for (int step = 1; step <= rounds; ++step) {
        // Inverse ShiftRows puts each byte back at column c + offset; the inverse S-box then reads
        // from tmp, so no extra copy is needed.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < nb; ++c)
                tmp[4 * ((c + shiftOf(nb, r)) % nb) + r] = s[4 * c + r];
        for (int i = 0; i < blockSize; ++i)
            s[i] = t.inv[tmp[i]];
        addKey(step);
        // Here the round key is added before InvMixColumns, the reverse of encryption's order, and
        // the final step again skips the column mixing.
        if (step != rounds)
            for (int c = 0; c < nb; ++c) {
                unsigned char* col = s + 4 * c;
                const unsigned char a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                // Inverse mixing uses the matrix with rows 14 11 13 9 rotated.
                col[0] = static_cast<unsigned char>(t.by14[a0] ^ t.by11[a1] ^ t.by13[a2] ^ t.by9[a3]);
                col[1] = static_cast<unsigned char>(t.by9[a0] ^ t.by14[a1] ^ t.by11[a2] ^ t.by13[a3]);
                col[2] = static_cast<unsigned char>(t.by13[a0] ^ t.by9[a1] ^ t.by14[a2] ^ t.by11[a3]);
                col[3] = static_cast<unsigned char>(t.by11[a0] ^ t.by13[a1] ^ t.by9[a2] ^ t.by14[a3]);
            }
    }
    std::memcpy(out, s, static_cast<size_t>(blockSize));
}

void CRijndael::DefEncryptBlock(const char* in, char* out)
{
    requireKey();
    // The Def variants accept only 16-byte blocks; the _AES variants below run whatever block size
    // MakeKey set.
    if (blockSize != 16)
        fail();
    encryptBlock(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(out));
}

void CRijndael::DefDecryptBlock(const char* in, char* out)
{
    requireKey();
    if (blockSize != 16)
        fail();
    decryptBlock(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(out));
}

void CRijndael::EncryptBlock_AES(const char* in, char* out)
{
    requireKey();
    encryptBlock(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(out));
}

void CRijndael::DecryptBlock_AES(const char* in, char* out)
{
    requireKey();
    decryptBlock(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(out));
}

void CRijndael::Xor(char* buffer, const char* in)
{
    requireKey();
    // Both buffers must hold blockSize bytes.
    for (int i = 0; i < blockSize; ++i)
        buffer[i] ^= in[i];
}

void CRijndael::Encrypt_AES(const char* in, char* out, size_t n, int mode)
{
    requireKey();
    const size_t b = static_cast<size_t>(blockSize);
    // A zero length or a partial last block throws. With 16-byte blocks, n = 48 runs three blocks
    // and n = 40 is refused.
    if (n == 0 || n % b != 0)
        fail();
    char block[32];
    for (size_t off = 0; off < n; off += b) {
        std::memcpy(block, in + off, b);
        // CBC: chain ^= plaintext, that result is encrypted, and the ciphertext becomes the next
        // chain. Any mode other than CBC or CFB runs as ECB and leaves the chain alone.
        if (mode == CBC) {
            Xor(chain, block);
            EncryptBlock_AES(chain, out + off);
            std::memcpy(chain, out + off, b);
        } else if (mode == CFB) {
            // CFB: the encrypted chain is the key stream, and the ciphertext block both goes out
            // and becomes the next chain.
            char stream[32];
            EncryptBlock_AES(chain, stream);
            Xor(stream, block);
            std::memcpy(out + off, stream, b);
            std::memcpy(chain, stream, b);
        } else {
            EncryptBlock_AES(block, out + off);
        }
    }
}

void CRijndael::Decrypt_AES(const char* in, char* out, size_t n, int mode)
{
    requireKey();
    const size_t b = static_cast<size_t>(blockSize);
    if (n == 0 || n % b != 0)
        fail();
    // Each input block is copied first, so in and out may be one buffer.
    char block[32];
    for (size_t off = 0; off < n; off += b) {
        std::memcpy(block, in + off, b);
        if (mode == CBC) {
            DecryptBlock_AES(block, out + off);
            Xor(out + off, chain);
            // The saved ciphertext, not the output, becomes the next chain; this is why block was
            // copied before out was written.
            std::memcpy(chain, block, b);
        } else if (mode == CFB) {
            char stream[32];
            // CFB decryption also uses the forward cipher: the key stream comes from the chain,
            // and the received ciphertext then becomes the chain.
            EncryptBlock_AES(chain, stream);
            Xor(stream, block);
            std::memcpy(out + off, stream, b);
            std::memcpy(chain, block, b);
        } else {
            DecryptBlock_AES(block, out + off);
        }
    }
}

} // namespace Talmoro

// ---------------------------------------------------------------- SHA-256

namespace {

const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Right rotation; every caller passes n between 1 and 31, so neither shift is by 32.
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The padding block of a 64-byte message: 0x80, 55 zeros, 512 as 64 bits.
const unsigned char paddingBlock[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};

} // namespace

void Sha256::sha256_32byte_starts(sha256_32byte_context* ctx)
{
    // The context holds only these eight words and no byte count, so finish assumes exactly one
    // 64-byte block was processed.
    static const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->state, h0, sizeof h0);
}

void Sha256::sha256_32byte_process(sha256_32byte_context* ctx, const unsigned char* block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    // Expands the 16 big-endian message words into the 64-word schedule.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; ++i) {
        // t1 uses the choose function of e, f, g and t2 the majority of a, b, c; every sum wraps
        // mod 2^32 as unsigned arithmetic.
        const uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
        const uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    // The block's result is added into the incoming state.
    ctx->state[0] += a; ctx->state[1] += b; ctx->state[2] += c; ctx->state[3] += d;
    ctx->state[4] += e; ctx->state[5] += f; ctx->state[6] += g; ctx->state[7] += h;
}

void Sha256::sha256_32byte_process_in_finish(sha256_32byte_context* ctx, const unsigned char* padding)
{
    sha256_32byte_process(ctx, padding);
}

void Sha256::sha256_finish(sha256_32byte_context* ctx, unsigned char* digest)
{
    // Hashing the fixed padding block completes the digest only for a single 64-byte message.
    // digest receives the eight state words big-endian, 32 bytes in all.
    sha256_32byte_process_in_finish(ctx, paddingBlock);
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = static_cast<unsigned char>(ctx->state[i] >> (24 - 8 * b));
}

void Sha256::sha256_32byte(const unsigned char* message, unsigned char* digest)
{
    sha256_32byte_context ctx;
    sha256_32byte_starts(&ctx);
    // message must hold 64 bytes.
    sha256_32byte_process(&ctx, message);
    sha256_finish(&ctx, digest);
}

char Sha256::charToHex(unsigned char nibble)
{
    nibble &= 15;
    // For example, 10 gives 'a' and 15 gives 'f'; the upper bits were masked off above.
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
}

void Sha256::byteToHex(unsigned char byte, char* out2)
{
    // High nibble first, so 0x3c becomes '3', 'c'.
    out2[0] = charToHex(byte >> 4);
    out2[1] = charToHex(byte & 15);
}

void Sha256::byte_array_to_str(const unsigned char* bytes, char* out, int n)
{
    for (int i = 0; i < n; ++i)
        byteToHex(bytes[i], out + 2 * i);
}
