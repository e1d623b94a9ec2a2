// Base64 (RFC 4648) and DES (FIPS 46-3, one block, ECB).
#include "AuthCrypto.h"

#include <cstring>

namespace {

// Indexed by a 6-bit value (0..63), so the string's 64 characters map each value to its Base64
// character.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of alphabet: the 6-bit value of a Base64 character, or -1 for any other character, "="
// included, so callers must handle padding themselves.
int decodeChar(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Packs up to n (1..3) bytes into 24 bits, the first byte highest, and emits four characters;
// missing bytes read as zero and their positions become "=". Example: "Ma" (n = 2) gives v =
// 0x4D6100, so 19, 22, 4 and a pad, that is "TWE=".
void encodeGroup(const unsigned char* in, int n, char* out)
{
    const unsigned v = static_cast<unsigned>(in[0]) << 16 | (n > 1 ? in[1] << 8 : 0) | (n > 2 ? in[2] : 0);
    out[0] = alphabet[(v >> 18) & 63];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out[3] = n > 2 ? alphabet[v & 63] : '=';
}

} // namespace

// Only whole groups of four characters are decoded; a trailing group of one to three characters is
// ignored. "=" is accepted only in positions 2 and 3, and once one appears every later character
// of the group must also be "=", so "AB=C" gives -1.
int FromBase64Bounded(unsigned char* out, size_t maxOut, const char* text, size_t textLength)
{
    size_t written = 0;
    for (size_t i = 0; i + 4 <= textLength; i += 4) {
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && k >= 2) {
                v[k] = 0;
                ++pads;
            } else if (pads) {
                return -1;
            } else if ((v[k] = decodeChar(c)) < 0) {
                return -1;
            }
        }
        // Padded positions hold 0, so they add nothing. Example: "TWE=" gives 19<<18 | 22<<12 |
        // 4<<6 = 0x4D6100, and with one pad n = 2, which yields 0x4D 0x61.
        const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        const int n = 3 - pads;
        // The size is checked before the group is written, so a refused group leaves out untouched
        // past the bytes already written.
        if (written + static_cast<size_t>(n) > maxOut)
            return -1;
        for (int k = 0; k < n; ++k)
            out[written++] = static_cast<unsigned char>(bits >> (16 - 8 * k));
        // A padded group ends the text, and any characters after it are ignored.
        if (pads)
            break;
    }
    return static_cast<int>(written);
}

extern "C" {

// Needs room for 4 characters per group plus a terminator. Whole groups stop once room drops to 10
// or less, and one more group, whole or partial, fits only when room is above 4. Example: capacity
// 9, length 3: no loop pass (9 <= 10), but the final branch writes "xxxx" and the terminator (5
// bytes).
void ToBase64(char* out, const unsigned char* bytes, int length, int capacity)
{
    if (!out || capacity <= 0)
        return;
    int room = capacity;
    int i = 0;
    char* p = out;
    for (; length - i >= 3 && room > 10; i += 3, room -= 4, p += 4)
        encodeGroup(bytes + i, 3, p);
    // Covers both the 1- or 2-byte tail and a whole group that the loop skipped for lack of room;
    // any input beyond that group is dropped without notice.
    if (i < length && room > 4) {
        encodeGroup(bytes + i, length - i < 3 ? length - i : 3, p);
        p += 4;
    }
    *p = '\0';
}

int FromBase64(unsigned char* out, const char* text)
{
    if (!out || !text)
        return -1;
    const size_t n = std::strlen(text);
    // The bound n/4*3 equals what the whole groups of n characters can yield, so only a foreign
    // character can make this return -1.
    return FromBase64Bounded(out, n / 4 * 3, text, n);
}

} // extern "C"

// ------------------------------------------------------------------ DES

namespace {

// Bit-number tables for permute, counted 1-based from the most significant bit of the input width;
// IP and FP are applied to each 64-bit block, E and P to the 32-bit half inside feistel.
const unsigned char IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                              38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                              36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                              34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const unsigned char E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// PC1 and PC2 only select bits for the key schedule in GLDesSetKey; PC1 yields 56 bits from the
// 64-bit key, and PC2 yields 48 bits from the 56-bit rotated halves.
const unsigned char PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                               10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                               63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                               14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations per round. They add up to 28, so each 28-bit half has made one full turn after
// round 16.
const unsigned char SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is read as row * 16 + column, with row in 0..3 and column in 0..15; see feistel for how
// both come from six bits.
const unsigned char SBOX[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

// Picks bits of `in` (numbered 1..width from the most significant) by table.
uint64_t permute(uint64_t in, int width, const unsigned char* table, int n)
{
    // Bit i of the table becomes output bit n-1-i. Example: in = 0b1000 with width 4 and table {4,
    // 1} gives bit 4 = 0, then bit 1 = 1, so out = 0b01.
    uint64_t out = 0;
    for (int i = 0; i < n; ++i)
        out = out << 1 | ((in >> (width - table[i])) & 1);
    return out;
}

// Round function: expands r to 48 bits, mixes in the 48-bit subkey, replaces each 6-bit group (top
// group first) by a 4-bit box value, then reorders the 32 result bits with P.
uint32_t feistel(uint32_t r, uint64_t subkey)
{
    const uint64_t x = permute(r, 32, E, 48) ^ subkey;
    uint32_t s = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned six = static_cast<unsigned>(x >> (42 - 6 * i)) & 63;
        // The outer bits pick the row and the inner four the column. Example: six = 0b100101 (37)
        // gives row = 2 | 1 = 3 and col = 18 & 15 = 2.
        const unsigned row = (six & 0x20) >> 4 | (six & 1);
        const unsigned col = (six >> 1) & 15;
        s = s << 4 | SBOX[i][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, 32, P, 32));
}

// A 48-bit subkey is stored as two 24-bit words: the high half at index 2i and the low half at
// 2i+1.
uint64_t subkeyAt(const uint32_t* pairs, int i)
{
    return static_cast<uint64_t>(pairs[2 * i]) << 24 | pairs[2 * i + 1];
}

} // namespace

extern "C" {

// The eight key bytes are read big-endian into one 64-bit value, so key8[0] holds bits 1..8 for
// PC1.
void GLDesSetKey(GLDesCtx* ctx, const unsigned char* key8)
{
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i)
        key = key << 8 | key8[i];
    const uint64_t cd = permute(key, 64, PC1, 56);
    // The 56 selected bits split into two 28-bit halves, C the upper and D the lower; the masks
    // keep each half to 28 bits through the rotations.
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffff;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < SHIFTS[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        const uint64_t k = permute(static_cast<uint64_t>(c) << 28 | d, 56, PC2, 48);
        // k has 48 bits, so k >> 24 and k & 0xffffff are its two 24-bit halves, in the layout
        // subkeyAt reads back.
        ctx->encryptSubkeys[2 * round] = static_cast<uint32_t>(k >> 24);
        ctx->encryptSubkeys[2 * round + 1] = static_cast<uint32_t>(k & 0xffffff);
    }
    // Decryption runs the same rounds with the subkeys in reverse, so entry 0 of decryptSubkeys is
    // round 15's subkey.
    for (int round = 0; round < 16; ++round) {
        ctx->decryptSubkeys[2 * round] = ctx->encryptSubkeys[2 * (15 - round)];
        ctx->decryptSubkeys[2 * round + 1] = ctx->encryptSubkeys[2 * (15 - round) + 1];
    }
}

// ctx must have been filled by GLDesSetKey first. The whole input block is read before any output
// byte is written, so in8 and out8 may be the same buffer.
void GLDesEcbCrypt(GLDesCtx* ctx, const unsigned char* in8, unsigned char* out8, int decrypt)
{
    const uint32_t* keys = decrypt ? ctx->decryptSubkeys : ctx->encryptSubkeys;
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i)
        block = block << 8 | in8[i];
    block = permute(block, 64, IP, 64);
    uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        // Feistel step: the new right half is the old left half XOR f(old right half); the old
        // right half becomes the new left half.
        const uint32_t next = l ^ feistel(r, subkeyAt(keys, round));
        l = r;
        r = next;
    }
    // r and l are joined in swapped order, which cancels the swap made by the last round before FP
    // is applied.
    block = permute(static_cast<uint64_t>(r) << 32 | l, 64, FP, 64);
    // Writes the block back big-endian, lowest byte into out8[7].
    for (int i = 7; i >= 0; --i, block >>= 8)
        out8[i] = static_cast<unsigned char>(block);
}

} // extern "C"
