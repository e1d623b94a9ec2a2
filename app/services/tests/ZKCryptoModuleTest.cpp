/*
 * Checks the cipher, escaping and digest helpers of ZKCryptoModule and ZKHASHModule against
 * published known answers and against the openssl command line tool. Small hex helpers turn test
 * vectors into bytes and ciphertexts back into hex, so mismatches print legibly. AES is checked
 * with fixed vectors. 3DES and Blowfish are checked by encrypting on both sides and decrypting
 * each other's output through temporary files. The generic CryptoWithData entry point is driven by
 * key-length tables, and its failures are matched against the text written to stderr. The
 * text-level helpers are checked by round trips through hex, Base64 and percent escaping.
 */
#include "TestHarness.h"
#include "ZKCryptoModule.h"
#include "ZKHASHModule.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using Bytes = ZKCryptoModule::Bytes;

namespace {

// Reads the input two characters at a time as one base-16 byte, so "0a1f" gives the bytes 0x0a and
// 0x1f. An odd trailing character is ignored because the loop needs i + 1 inside the string. A
// non-hex pair makes std::stoi throw, which fails the running test.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Same conversion, returned as the module's Bytes container so it compares directly with cipher
// output.
Bytes bytesFromHex(const std::string& hex) {
    const std::string s = fromHex(hex);
    return Bytes(s.begin(), s.end());
}
// Lower-case hex, high nibble first: the byte 0xA7 gives "a7". Comparing hex strings makes gtest
// print differing ciphertexts readably.
std::string toHex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each char is read as unsigned, so bytes above 0x7f shift to indexes 0..15 instead of going
    // negative.
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// NIST SP 800-38A, F.2.1 / F.2.3 / F.2.5: four blocks in CBC. Our PKCS#7
// output is the four blocks followed by one full padding block.
TEST(ZKCryptoModule, AesCbcKnownAnswers) {
    // All three key sizes share this IV and the 64-byte plaintext; only the key and the expected
    // ciphertext change per case.
    const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = bytesFromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::pair<const char*, const char*> vectors[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& [keyHex, cipherHex] : vectors) {
        const std::string key = fromHex(keyHex);
        const auto cipher = ZKCryptoModule::EncryptionAES(plain, key, iv);
        ASSERT_TRUE(cipher) << keyHex;
        ASSERT_EQ(cipher->size(), 80u);
        // The published vector has no padding block, so only the first 64 bytes are compared. The
        // full 80 bytes go to decryption so that the padding block is checked and stripped too.
        EXPECT_EQ(Bytes(cipher->begin(), cipher->begin() + 64), bytesFromHex(cipherHex)) << keyHex;
        EXPECT_EQ(ZKCryptoModule::DecryptionAES(*cipher, key, iv), plain);
    }
}

// Runs `openssl enc` on `input` and returns its output.
std::string opensslEnc(const std::vector<std::string>& args, const std::string& input) {
    // Input and output go through files rather than pipes, so binary ciphertext and an empty input
    // pass to openssl unchanged.
    TempDir dir;
    curalis::testing::writeFile(dir / "in", input);
    std::vector<std::string> argv = {curalis::testing::findProgram("openssl"), "enc"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-in", (dir / "in").string(), "-out", (dir / "out").string()});
    ChildProcess child(argv);
    const auto status = child.wait(std::chrono::seconds(20));
    // A failed or timed-out run only records a failure here. The function still returns whatever
    // was written, or the text "<no output>" when no output file exists, so the caller's
    // comparison shows the mismatch. argv[2] is the first cipher option, which names the cipher in
    // the message.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << argv[2];
    return curalis::testing::readFile(dir / "out").value_or("<no output>");
}

// 3DES and Blowfish (zero IV) agree with OpenSSL in both directions.
TEST(ZKCryptoModule, DesAndBlowfishMatchOpenssl) {
    // findProgram gives an empty path when openssl is absent, and the test is then skipped rather
    // than failed.
    if (curalis::testing::findProgram("openssl").empty()) GTEST_SKIP() << "openssl not installed";
    struct Case {
        int algorithm;
        std::string key;
        std::vector<std::string> cipherArgs;
    };
    // openssl enc keeps Blowfish at its default 16-byte key, so the key is 16 bytes.
    const Case cases[] = {
        {ZKCryptoModule::kAlgorithm3DES, "24-byte-3des-key-0123456", {"-des-ede3-cbc"}},
        {ZKCryptoModule::kAlgorithmBlowfish, "blowfish-key-16b", {"-bf-cbc", "-provider", "legacy", "-provider", "default"}},
    };
    for (const auto& c : cases) {
        // Plaintexts of 0, 7, 8 and 20 bytes cover an empty input, one byte short of an 8-byte
        // block, an exact block (which gains a whole padding block) and a partial second block.
        for (const std::string& plain : {std::string(), std::string("seven!!"), std::string("eight!!!"),
                                        std::string("twenty bytes of text")}) {
            auto args = c.cipherArgs;
            // Passing the key as hex with -K keeps openssl from deriving a key from a password.
            // The 16 hex zeros are the 8-byte zero IV that the module's two-argument functions are
            // compared against.
            args.insert(args.end(), {"-K", toHex(c.key), "-iv", "0000000000000000"});
            const std::string theirs = opensslEnc(args, plain);
            const auto ours = c.algorithm == ZKCryptoModule::kAlgorithm3DES
                                  ? ZKCryptoModule::EncryptionThreeDES(bytesOf(plain), c.key)
                                  : ZKCryptoModule::EncryptionBlowfish(bytesOf(plain), c.key);
            ASSERT_TRUE(ours);
            EXPECT_EQ(toHex(std::string(ours->begin(), ours->end())), toHex(theirs)) << c.cipherArgs[0] << " " << plain;

            // The same arguments plus -d make the second openssl run decrypt the module's
            // ciphertext. The reverse direction then feeds openssl's ciphertext to the module's
            // decrypt function.
            args.push_back("-d");
            EXPECT_EQ(opensslEnc(args, std::string(ours->begin(), ours->end())), plain);
            const auto back = c.algorithm == ZKCryptoModule::kAlgorithm3DES
                                  ? ZKCryptoModule::DecryptionThreeDES(bytesOf(theirs), c.key)
                                  : ZKCryptoModule::DecryptionBlowfish(bytesOf(theirs), c.key);
            EXPECT_EQ(back, bytesOf(plain));
        }
    }
}

TEST(ZKCryptoModule, KeyLengthsAndFailuresReportStatus) {
    const Bytes data = bytesOf("payload");
    struct Case {
        int algorithm;
        std::size_t keyLength;
        bool works;
    };
    const Case cases[] = {
        {ZKCryptoModule::kAlgorithmAES, 10, false},      {ZKCryptoModule::kAlgorithmAES, 16, true},
        {ZKCryptoModule::kAlgorithmAES, 24, true},       {ZKCryptoModule::kAlgorithmAES, 32, true},
        {ZKCryptoModule::kAlgorithmAES, 33, false},      {ZKCryptoModule::kAlgorithm3DES, 16, false},
        {ZKCryptoModule::kAlgorithm3DES, 24, true},      {ZKCryptoModule::kAlgorithmBlowfish, 4, false},
        {ZKCryptoModule::kAlgorithmBlowfish, 7, false},  {ZKCryptoModule::kAlgorithmBlowfish, 8, true},
        {ZKCryptoModule::kAlgorithmBlowfish, 56, true},  {ZKCryptoModule::kAlgorithmBlowfish, 57, false},
    };
    for (const auto& c : cases) {
        // CryptoWithData takes the block size explicitly: 16 for AES, 8 for 3DES and Blowfish. The
        // last checks of this test show that a mismatched size fails.
        const std::size_t block = c.algorithm == ZKCryptoModule::kAlgorithmAES ? 16 : 8;
        // The key is the letter 'k' repeated, so only the length decides acceptance. In this table
        // AES accepts 16, 24 and 32; 3DES accepts 24 but not 16; Blowfish accepts 8 and 56 but not
        // 4, 7 or 57.
        const std::string key(c.keyLength, 'k');
        ::testing::internal::CaptureStderr();
        // Operation 0 encrypts and 1 decrypts, as the round trip below shows. std::nullopt behaves
        // like a zero IV, as IvIsCutOrZeroFilled checks.
        const auto cipher = ZKCryptoModule::CryptoWithData(data, key, std::nullopt, 0, c.algorithm, block);
        const std::string console = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(cipher.has_value(), c.works) << c.algorithm << "/" << c.keyLength;
        // A successful call writes nothing to stderr. A rejected key writes exactly one line
        // carrying the status expected below.
        if (c.works) {
            EXPECT_EQ(ZKCryptoModule::CryptoWithData(*cipher, key, std::nullopt, 1, c.algorithm, block), data);
            EXPECT_EQ(console, "");
        } else {
            EXPECT_EQ(console, "[ERROR] failed to encrypt|CCCryptoStatus: -4310\n");
        }
    }

    const std::string key16 = "0123456789abcdef";
    // A 16-byte plaintext gives 32 bytes of ciphertext: one data block and one padding block.
    const auto cipher = ZKCryptoModule::EncryptionAES(bytesOf("exactly 16 bytes"), key16, std::nullopt);
    ASSERT_TRUE(cipher);
    // Without its padding block the last plaintext byte is read as padding.
    const Bytes unpadded(cipher->begin(), cipher->begin() + 16);
    ::testing::internal::CaptureStderr();
    // Decrypting the first block alone therefore fails the padding check. It is expected to report
    // a status different from the key-length failures above.
    EXPECT_FALSE(ZKCryptoModule::DecryptionAES(unpadded, key16, std::nullopt));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] failed to encrypt|CCCryptoStatus: -4304\n");
    ::testing::internal::CaptureStderr();
    // 15 bytes are not a whole AES block. This and the next three failures write into one capture,
    // so only the presence of two statuses is checked, not their order or their count.
    EXPECT_FALSE(ZKCryptoModule::DecryptionAES(Bytes(cipher->begin(), cipher->begin() + 15), key16, std::nullopt));
    EXPECT_FALSE(ZKCryptoModule::CryptoWithData(data, key16, std::nullopt, 0, 1, 16));   // unknown algorithm
    EXPECT_FALSE(ZKCryptoModule::CryptoWithData(data, key16, std::nullopt, 2, 0, 16));   // unknown operation
    EXPECT_FALSE(ZKCryptoModule::CryptoWithData(data, key16, std::nullopt, 0, 0, 8));    // wrong block size
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("CCCryptoStatus: -4303"), std::string::npos) << console;
    EXPECT_NE(console.find("CCCryptoStatus: -4300"), std::string::npos) << console;
}

// The IV is taken as the first 16 bytes of the string. A longer string is cut, and a shorter one
// is filled with zero bytes, so "abc" acts like 'a', 'b', 'c' followed by 13 zeros. The last check
// shows that a short IV is not simply ignored.
TEST(ZKCryptoModule, IvIsCutOrZeroFilled) {
    const std::string key = "0123456789abcdef";
    const Bytes data = bytesOf("some plaintext");
    const auto cut = ZKCryptoModule::EncryptionAES(data, key, std::string("0123456789ABCDEF-extra"));
    EXPECT_EQ(cut, ZKCryptoModule::EncryptionAES(data, key, std::string("0123456789ABCDEF")));
    const auto shortIv = ZKCryptoModule::EncryptionAES(data, key, std::string("abc"));
    EXPECT_EQ(shortIv, ZKCryptoModule::EncryptionAES(data, key, std::string("abc") + std::string(13, '\0')));
    EXPECT_EQ(ZKCryptoModule::EncryptionAES(data, key, std::nullopt),
              ZKCryptoModule::EncryptionAES(data, key, std::string(16, '\0')));
    EXPECT_NE(shortIv, ZKCryptoModule::EncryptionAES(data, key, std::nullopt));
}

TEST(ZKCryptoModule, TextFormsAndEscapedBase64) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    // The fourth argument picks the output form: false gives lower-case hex, true gives Base64
    // that is then percent-escaped. Here 16 bytes of text plus a padding block make 32 bytes,
    // hence 64 hex characters.
    const auto hex = ZKCryptoModule::EncryptionAESWithStr("exactly 16 bytes", key, std::string("iv"), false, std::nullopt);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 64u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);

    // Texts whose Base64 holds "+", "/" and "=": round trip through the
    // escaped form, with default and custom escape sets.
    for (const char* text : {"short", "h\xC3\xA9llo w\xC3\xB6rld, a longer text of several blocks", ""}) {
        for (const auto& words : {std::optional<std::string>(), std::optional<std::string>(""),
                                  std::optional<std::string>("/+=")}) {
            // Decryption takes no escape set. Whichever characters the chosen set escaped, the %XX
            // sequences are all read back, so one call covers every set.
            const auto escaped = ZKCryptoModule::EncryptionAESWithStr(text, key, std::nullopt, true, words);
            ASSERT_TRUE(escaped);
            EXPECT_EQ(escaped->find_first_of(words && *words == "/+=" ? "+=/" : "+="), std::string::npos) << *escaped;
            EXPECT_EQ(ZKCryptoModule::DecryptionAESWithStr(*escaped, key, std::nullopt, true), text);
        }
    }
    // The hex form is not read back as hex: the text's bytes are decrypted.
    EXPECT_FALSE(ZKCryptoModule::DecryptionAESWithStr(*hex, key, std::string("iv"), false));
    // Characters outside the Base64 alphabet, or a broken escape, give none.
    EXPECT_FALSE(ZKCryptoModule::DecryptionAESWithStr("AAAA\nAAAA", key, std::nullopt, true));
    // A '%' needs two hex digits after it. "%2" ends too early and "%zz" is not hex, and either
    // one makes decryption return no value.
    EXPECT_FALSE(ZKCryptoModule::DecryptionAESWithStr("AAAA%2", key, std::nullopt, true));
    EXPECT_FALSE(ZKCryptoModule::DecryptionAESWithStr("AAAA%zz", key, std::nullopt, true));
}

TEST(ZKCryptoModule, QueryEscaping) {
    // Each input is escaped with the given set and then unescaped back to itself. Without a set,
    // characters outside those kept in the last case become upper-case %XX, including each UTF-8
    // byte of the accented letter and '%' itself. With the set "/", only '/' is escaped and '+'
    // and '=' stay.
    const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
        {"a+b=", std::nullopt, "a%2Bb%3D"},
        {"a+b=/", std::string(""), "a%2Bb%3D/"},
        {"a+b=/", std::string("/"), "a+b=%2F"},
        {"x y\xC3\xA9#[]%", std::nullopt, "x%20y%C3%A9%23%5B%5D%25"},
        {"-._~!$&'()*,;:@?", std::nullopt, "-._~!$&'()*,;:@?"},
    };
    for (const auto& [in, words, out] : cases) {
        EXPECT_EQ(ZKCryptoModule::escapeForQuery(in, words), out) << in;
        EXPECT_EQ(ZKCryptoModule::unescapePercent(out), in);
    }
    EXPECT_FALSE(ZKCryptoModule::unescapePercent("%C3"));  // not UTF-8 once unescaped
}

TEST(ZKHASHModule, Fips180Digests) {
    EXPECT_EQ(ZKHASHModule::EncryptionSHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ZKHASHModule::EncryptionSHA224("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(ZKHASHModule::EncryptionSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ZKHASHModule::EncryptionSHA384("abc"),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(ZKHASHModule::EncryptionSHA512("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(ZKHASHModule::EncryptionSHA256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(ZKHASHModule::EncryptionSHA1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Digests are lower-case hex strings. EncryptSHA takes a variant number, and 31 and 0 are
    // outside what it accepts, so both give nullopt.
    EXPECT_EQ(ZKHASHModule::EncryptSHA("abc", 31), std::nullopt);
    EXPECT_EQ(ZKHASHModule::EncryptSHA("abc", 0), std::nullopt);
}

}  // namespace
