// Known answers for the library's own digests and ciphers, and random inputs
// against independent implementations (mbed TLS, libmcrypt).
#include "AuthCrypto.h"
#include "Rijndael.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/md.h>
#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <mcrypt.h>

#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so 0x3c gives "3c" and n bytes
// give exactly 2n characters. The digests below are compared against this form.
std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Reads two characters at a time in base 16. A trailing odd character is dropped, since the loop
// needs both characters of a pair.
std::vector<unsigned char> unhex(const std::string& text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Keeps only the low 8 bits of each 32-bit draw. A fixed seed therefore makes every random test
// repeat the same inputs on each run.
std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n)
{
    std::vector<unsigned char> out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}


TEST(Pd45Digest, Md4AndMd5KnownAnswers)
{
    std::string numbers;
    for (int i = 0; i < 8; ++i)
        numbers += "1234567890";
    struct Case {
        std::string input;
        const char* md4;
        const char* md5;
    };
    const Case cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {numbers, "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this iteration with the input string.
        SCOPED_TRACE(c.input);
        unsigned char out[16];
        // MD4 is checked only through the one-shot call. MD5 is checked through two separate
        // streaming interfaces.
        MD4Buffer(c.input.data(), c.input.size(), out);
        EXPECT_EQ(hex(out, 16), c.md4);

        // First interface, fed in two pieces.
        MD5Ctx ctx;
        InitMD5Ctx(&ctx);
        // For the empty input half is 0, so both updates have zero length. For "a" only the second
        // update carries data. Zero-length updates must therefore leave the state unchanged.
        const size_t half = c.input.size() / 2;
        ProcessMD5Bytes(&ctx, c.input.data(), half);
        ProcessMD5Bytes(&ctx, c.input.data() + half, c.input.size() - half);
        // The context is finished before it is read, so the digest is taken only after the final
        // block is processed.
        FinishMD5Ctx(&ctx);
        ReadMD5Ctx(&ctx, out);
        EXPECT_EQ(hex(out, 16), c.md5);

        // Second interface, byte by byte.
        md5_context m;
        md5_starts(&m);
        for (char ch : c.input)
            md5_update(&m, reinterpret_cast<const unsigned char*>(&ch), 1);
        md5_finish(&m, out);
        EXPECT_EQ(hex(out, 16), c.md5);
        // After finishing, no state word may hold bits above the low 32. Extra bits there would be
        // left over from additions that were never reduced.
        for (auto word : m.state)
            EXPECT_EQ(word >> 32, 0u);
    }
    // The NT hash of "Password" (UTF-16LE).
    const char password[] = {'P', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0};
    unsigned char nt[16];
    MD4Buffer(password, sizeof password, nt);
    EXPECT_EQ(hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(Pd45Digest, DigestsMatchMbedTlsOnRandomInputs)
{
    std::mt19937 rng(1320);
    // The sizes sit on MD padding edges. At 55 bytes, the data plus the 0x80 byte plus the 8-byte
    // length fills one 64-byte block exactly, while 56 needs a second block. 119 and 120 are the
    // same edge one block later, and 63 to 65 straddle a block end.
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4097u}) {
        const auto data = randomBytes(rng, n);
        unsigned char ours[16], theirs[16];
        MD4Buffer(data.data(), n, ours);
        mbedtls_md4_ret(data.data(), n, theirs);
        EXPECT_EQ(hex(ours, 16), hex(theirs, 16)) << n;
        md5_context m;
        md5_starts(&m);
        md5_update(&m, data.data(), n);
        md5_finish(&m, ours);
        mbedtls_md5_ret(data.data(), n, theirs);
        EXPECT_EQ(hex(ours, 16), hex(theirs, 16)) << n;

        // Key lengths come from n modulo 150: 0, 1, 55, 56, 63, 64, 65, 119, 120, 100 and 47.
        // Those over 64 bytes must be hashed down before HMAC pads them.
        const auto key = randomBytes(rng, n % 150);
        HashMemMD5(key.data(), key.size(), data.data(), n, ours);
        mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), key.data(), key.size(), data.data(), n, theirs);
        EXPECT_EQ(hex(ours, 16), hex(theirs, 16)) << n;
    }
}

TEST(Pd45Digest, HmacMd5KnownAnswers)
{
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    // Two cases use 80-byte keys, longer than MD5's 64-byte block, so the key-hashing path is
    // exercised. One case has 50 bytes of data.
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases) {
        unsigned char out[16];
        HashMemMD5(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        EXPECT_EQ(hex(out, 16), c.mac) << c.data;
    }
}

TEST(Pd45Base64, EncodeDecodeAndCapacity)
{
    // Inputs of zero to six bytes cover every remainder. One leftover byte gives "==", two give
    // "=", and whole three-byte groups give no padding.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        char out[32];
        // The last argument is the output capacity. Success is checked with STREQ, so the output
        // must be NUL-terminated.
        ToBase64(out, reinterpret_cast<const unsigned char*>(plain), static_cast<int>(std::strlen(plain)), sizeof out);
        EXPECT_STREQ(out, coded);
        unsigned char back[32];
        // The return value is the number of decoded bytes, and -1 means failure.
        const int n = FromBase64(back, coded);
        ASSERT_EQ(n, static_cast<int>(std::strlen(plain)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(n)), plain);
    }
    unsigned char back[16];
    // Decoding stops at the character after the complete group "Zm9v" and returns that group's 3
    // bytes.
    EXPECT_EQ(FromBase64(back, "Zm9v!"), 4 / 4 * 3);
    // A bad character inside a group fails the whole decode instead of returning a partial result.
    EXPECT_EQ(FromBase64(back, "Zm!v"), -1);

    struct Cap {
        int capacity;
        const char* out;
    };
    // Whole groups need 11 bytes of room, the last group 5.
    const Cap caps[] = {{4, ""}, {5, "Zm9v"}, {10, "Zm9v"}, {11, "Zm9vYmFy"}, {12, "Zm9vYmFy"}};
    for (const auto& c : caps) {
        char out[32];
        // Filling with '#' makes any missing terminator visible. Capacity 4 must still yield "",
        // so a terminator is written even when no group fits.
        std::memset(out, '#', sizeof out);
        ToBase64(out, reinterpret_cast<const unsigned char*>("foobar"), 6, c.capacity);
        EXPECT_STREQ(out, c.out) << c.capacity;
    }
    unsigned char small[2];
    // Four characters decode to 3 bytes, more than the 2 bytes of room, so the call fails with -1
    // instead of truncating.
    EXPECT_EQ(FromBase64Bounded(small, sizeof small, "Zm9v", 4), -1);
}

TEST(Pd45Des, KnownAnswerAndRandomAgainstMbedTls)
{
    GLDesCtx ctx;
    const auto key = unhex("133457799bbcdff1");
    const auto plain = unhex("0123456789abcdef");
    GLDesSetKey(&ctx, key.data());
    unsigned char out[8], back[8];
    // The last argument picks direction. The round trip shows 0 encrypts and 1 decrypts.
    GLDesEcbCrypt(&ctx, plain.data(), out, 0);
    EXPECT_EQ(hex(out, 8), "85e813540f0ab405");
    GLDesEcbCrypt(&ctx, out, back, 1);
    EXPECT_EQ(hex(back, 8), "0123456789abcdef");

    std::mt19937 rng(463);
    for (int i = 0; i < 50; ++i) {
        // Random keys ignore DES parity. Agreement with mbed TLS shows the low bit of each key
        // byte is treated the same way by both.
        const auto k = randomBytes(rng, 8), block = randomBytes(rng, 8);
        GLDesSetKey(&ctx, k.data());
        GLDesEcbCrypt(&ctx, block.data(), out, 0);
        mbedtls_des_context des;
        mbedtls_des_init(&des);
        mbedtls_des_setkey_enc(&des, k.data());
        unsigned char theirs[8];
        mbedtls_des_crypt_ecb(&des, block.data(), theirs);
        // The mbed TLS context is set up and freed in each iteration, so no key material carries
        // over between keys.
        mbedtls_des_free(&des);
        EXPECT_EQ(hex(out, 8), hex(theirs, 8));
    }
}

TEST(Pd45Aes, Fips197Blocks)
{
    const auto plain = unhex("00112233445566778899aabbccddeeff");
    struct Case {
        int keyLength;
        const char* cipher;
    };
    const Case cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                          {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                          {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto& c : cases) {
        char key[32];
        // All 32 bytes are filled, but MakeKey reads only keyLength of them. The 16-, 24- and
        // 32-byte keys are therefore prefixes of the same sequence.
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<char>(i);
        Talmoro::CRijndael aes;
        // The chain value is all zeros. ECB does not use it, but MakeKey is handed a buffer
        // anyway.
        const char chain[16] = {};
        aes.MakeKey(key, chain, c.keyLength, 16);
        char out[16], back[16];
        aes.Encrypt_AES(reinterpret_cast<const char*>(plain.data()), out, 16, Talmoro::CRijndael::ECB);
        EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(out), 16), c.cipher) << c.keyLength;
        aes.Decrypt_AES(out, back, 16, Talmoro::CRijndael::ECB);
        EXPECT_EQ(std::memcmp(back, plain.data(), 16), 0);
    }
}

TEST(Pd45Aes, Sp80038aChainedAcrossCalls)
{
    const auto key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    const auto plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        int mode;
        const char* cipher;
    };
    const Case cases[] = {
        {Talmoro::CRijndael::CBC, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        {Talmoro::CRijndael::CFB, "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
                                  "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    };
    for (const auto& c : cases) {
        // Separate objects are used because each call advances the chain state kept inside the
        // cipher. Sharing one object would leave decryption starting from the last ciphertext
        // block.
        Talmoro::CRijndael enc, dec;
        enc.MakeKey(reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(iv.data()), 32, 16);
        dec.MakeKey(reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(iv.data()), 32, 16);
        char out[64];
        const char* in = reinterpret_cast<const char*>(plain.data());
        // Encrypting as 32 plus 32 bytes must equal one 64-byte run. Decrypting as 16 plus 48
        // bytes checks that the chaining carries over at a different split.
        enc.Encrypt_AES(in, out, 32, c.mode);
        enc.Encrypt_AES(in + 32, out + 32, 32, c.mode);
        EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(out), 64), c.cipher) << c.mode;
        // Decrypting in place, again over two calls.
        dec.Decrypt_AES(out, out, 16, c.mode);
        dec.Decrypt_AES(out + 16, out + 16, 48, c.mode);
        EXPECT_EQ(std::memcmp(out, plain.data(), 64), 0) << c.mode;
    }
}

TEST(Pd45Aes, RandomAgainstMbedTlsAndMcrypt)
{
    std::mt19937 rng(197);
    for (int keyLength : {16, 24, 32}) {
        const auto key = randomBytes(rng, static_cast<size_t>(keyLength));
        const auto data = randomBytes(rng, 96);
        // 16-byte blocks: mbed TLS, CBC.
        const auto iv = randomBytes(rng, 16);
        Talmoro::CRijndael ours;
        ours.MakeKey(reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(iv.data()), keyLength, 16);
        unsigned char mine[96], theirs[96], ivCopy[16];
        // Mode 1 must match mbed TLS CBC for this comparison to pass.
        ours.Encrypt_AES(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(mine), 96, 1);
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, key.data(), static_cast<unsigned>(keyLength * 8));
        // mbed TLS overwrites the IV buffer with the last ciphertext block, so it gets a copy. The
        // original IV stays intact for MakeKey.
        std::memcpy(ivCopy, iv.data(), 16);
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 96, ivCopy, data.data(), theirs);
        mbedtls_aes_free(&aes);
        EXPECT_EQ(hex(mine, 96), hex(theirs, 96)) << keyLength;

        // Wide blocks: libmcrypt's rijndael-192 and rijndael-256, ECB.
        for (int block : {24, 32}) {
            // libmcrypt names these ciphers by block size in bits: 192 bits is 24 bytes and 256
            // bits is 32.
            const char* name = block == 24 ? "rijndael-192" : "rijndael-256";
            // const_cast is needed only because libmcrypt's API takes non-const char pointers.
            MCRYPT td = mcrypt_module_open(const_cast<char*>(name), nullptr, const_cast<char*>("ecb"), nullptr);
            ASSERT_TRUE(td != MCRYPT_FAILED);
            ASSERT_EQ(mcrypt_generic_init(td, const_cast<unsigned char*>(key.data()), keyLength, nullptr), 0);
            // mcrypt_generic encrypts in place, so the plaintext is copied into the output buffer
            // first. The 96 bytes divide evenly into both 24- and 32-byte blocks.
            std::memcpy(theirs, data.data(), 96);
            mcrypt_generic(td, theirs, 96);
            mcrypt_generic_deinit(td);
            mcrypt_module_close(td);
            Talmoro::CRijndael wide;
            // No chain value is passed, because mode 0 here is compared against libmcrypt ECB.
            wide.MakeKey(reinterpret_cast<const char*>(key.data()), nullptr, keyLength, block);
            wide.Encrypt_AES(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(mine), 96, 0);
            EXPECT_EQ(hex(mine, 96), hex(theirs, 96)) << keyLength << "/" << block;
            wide.Decrypt_AES(reinterpret_cast<char*>(mine), reinterpret_cast<char*>(mine), 96, 0);
            EXPECT_EQ(std::memcmp(mine, data.data(), 96), 0);
        }
    }
}

TEST(Pd45Aes, MisuseThrowsAndWritesNothing)
{
    const char key[32] = {};
    Talmoro::CRijndael fresh;
    char out[32];
    std::memset(out, 'u', sizeof out);
    // Encrypting with an object that has never been keyed must throw.
    EXPECT_THROW(fresh.Encrypt_AES(key, out, 16, 0), std::exception);
    // A 20-byte key, an 8-byte block and a null key are each rejected.
    EXPECT_THROW(fresh.MakeKey(key, key, 20, 16), std::exception);
    EXPECT_THROW(fresh.MakeKey(key, key, 16, 8), std::exception);
    EXPECT_THROW(fresh.MakeKey(nullptr, key, 16, 16), std::exception);
    // The failed MakeKey calls left the object unkeyed, so encryption still throws.
    EXPECT_THROW(fresh.Encrypt_AES(key, out, 16, 0), std::exception);
    Talmoro::CRijndael aes;
    aes.MakeKey(key, key, 32, 16);
    // A zero length throws. So does 20 bytes, which is not a whole number of 16-byte blocks, in
    // both directions.
    EXPECT_THROW(aes.Encrypt_AES(key, out, 0, 0), std::exception);
    EXPECT_THROW(aes.Encrypt_AES(key, out, 20, 0), std::exception);
    EXPECT_THROW(aes.Decrypt_AES(key, out, 20, 1), std::exception);
    // None of the throwing calls may have written to out, so every byte still holds the 'u' fill.
    EXPECT_EQ(std::string(out, 32), std::string(32, 'u'));
}

// A cipher that goes away leaves no key schedule behind in its memory.
TEST(Pd45Aes, KeyScheduleWipedOnDestruction)
{
    char key[32];
    // Each key byte is distinct and nonzero, so a match against an unrelated byte pattern is
    // unlikely.
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<char>(0xA0 + i);
    // Placement new into a raw buffer lets the test read the object's bytes after its destructor
    // has run. Because the storage is a plain local array, it is never freed.
    alignas(Talmoro::CRijndael) unsigned char storage[sizeof(Talmoro::CRijndael)];
    // Every byte offset is checked against each of the eight 4-byte key words, in both byte
    // orders.
    auto holdsKeyWords = [&] {
        // The first round keys are the key's own 32-bit words, in either
        // byte order.
        for (int w = 0; w < 8; ++w) {
            unsigned char be[4], le[4];
            for (int b = 0; b < 4; ++b) {
                be[b] = static_cast<unsigned char>(key[4 * w + b]);
                le[b] = static_cast<unsigned char>(key[4 * w + 3 - b]);
            }
            for (size_t at = 0; at + 4 <= sizeof storage; ++at)
                if (std::memcmp(storage + at, be, 4) == 0 || std::memcmp(storage + at, le, 4) == 0)
                    return true;
        }
        return false;
    };
    auto* aes = new (storage) Talmoro::CRijndael;
    aes->MakeKey(key, nullptr, 32, 16);
    // This asserts that the scan can find the key while the object is alive. Without it, the check
    // after destruction could pass even if the scan never matched anything.
    ASSERT_TRUE(holdsKeyWords());
    aes->~CRijndael();
    EXPECT_FALSE(holdsKeyWords());
}

TEST(Pd45Sha256, SixtyFourBytes)
{
    unsigned char message[64] = {};
    unsigned char digest[32];
    // The call hashes exactly 64 bytes and writes a 32-byte digest. The mbed TLS call below checks
    // that length.
    Sha256::sha256_32byte(message, digest);
    EXPECT_EQ(hex(digest, 32), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b");
    std::mt19937 rng(1804);
    for (int i = 0; i < 20; ++i) {
        const auto data = randomBytes(rng, 64);
        unsigned char theirs[32];
        Sha256::sha256_32byte(data.data(), digest);
        // The final 0 selects SHA-256 rather than SHA-224 in mbed TLS.
        mbedtls_sha256_ret(data.data(), 64, theirs, 0);
        EXPECT_EQ(hex(digest, 32), hex(theirs, 32));
    }
    char text[65];
    // The sentinel checks that byte_array_to_str writes exactly 64 characters and nothing past
    // them.
    text[64] = '!';
    Sha256::byte_array_to_str(digest, text, 32);
    EXPECT_EQ(text[64], '!');
    // The converted text must match hex() exactly, so it too is lowercase with the high nibble
    // first.
    EXPECT_EQ(std::string(text, 64), hex(digest, 32));
}

} // namespace
