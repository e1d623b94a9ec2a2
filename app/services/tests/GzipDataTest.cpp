/*
 * Checks GzipData's gzip compression and decompression against the system gzip program, on
 * concatenated members, on empty and damaged input, and on the zlib error texts. Fixtures come
 * from sample, which mixes repeating words with random bytes from a fixed seed, so the data is the
 * same on every run. runGzip sends that data through the external program by way of files in a
 * temporary folder and returns what the program printed.
 */
#include "GzipData.h"
#include "TestHarness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <zlib.h>

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using Bytes = GzipData::Bytes;

namespace {

// These convert byte-for-byte between strings and byte vectors, so data can be handed to and from
// the external program's files.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Text-like data that compresses, followed by noise that does not.
Bytes sample(std::size_t textBytes, std::size_t noiseBytes) {
    // Seed 7 fixes the sequence, so fixtures repeat across runs. The text part can overshoot
    // textBytes by up to one word, because the size is checked before a word is appended.
    Bytes out;
    std::mt19937 rng(7);
    const char* words[] = {"check ", "proxy ", "gateway ", "session ", "log\n"};
    while (out.size() < textBytes) {
        const char* w = words[rng() % 5];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // Each noise byte is the low byte of one generator output.
    for (std::size_t i = 0; i < noiseBytes; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    return out;
}

// Runs gzip with `args` on a file holding `input`; returns what it printed.
std::string runGzip(const std::vector<std::string>& args, const std::string& input) {
    TempDir dir;
    curalis::testing::writeFile(dir / "in", input);
    std::vector<std::string> argv = {curalis::testing::findProgram("gzip")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir / "in").string());
    ChildProcess::Options options;
    options.stdoutFile = dir / "out";
    ChildProcess child(argv, options);
    // The wait is thirty seconds. A timeout, a signal or a nonzero exit fails the expectation, and
    // an unreadable output file reads as an empty string.
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return curalis::testing::readFile(dir / "out").value_or("");
}

TEST(GzipData, RoundTripsWithGzipBothWays) {
    if (curalis::testing::findProgram("gzip").empty()) GTEST_SKIP() << "gzip not installed";
    // Sizes cover one text byte, one noise byte, 3 MiB of text (3 << 20), 300 KiB of noise, and
    // 100 KiB of each mixed.
    for (const Bytes& data : {sample(1, 0), sample(0, 1), sample(3 << 20, 0), sample(0, 300 * 1024),
                              sample(100 * 1024, 100 * 1024)}) {
        // The default level, level 0 (stored, no compression), and the extremes 1 and 9 must each
        // come back intact through gzip -d.
        for (int level : {Z_DEFAULT_COMPRESSION, 0, 1, 9}) {
            const auto ours = GzipData::gzippedWithCompressionLevel(data, level);
            ASSERT_TRUE(ours) << data.size() << " at " << level;
            EXPECT_EQ(runGzip({"-d", "-c"}, textOf(*ours)), textOf(data));
        }
        const std::string theirs = runGzip({"-c"}, textOf(data));
        EXPECT_EQ(GzipData::gunzippedWithError(bytesOf(theirs)), data);
    }
}

// Two gzip members written back to back at different levels must decompress to both payloads
// joined, not stop after the first member.
TEST(GzipData, EveryMemberOfAConcatenatedStream) {
    const Bytes a = sample(5000, 100);
    const Bytes b = sample(0, 7000);
    Bytes both = *GzipData::gzippedWithCompressionLevel(a, 6);
    const Bytes second = *GzipData::gzippedWithCompressionLevel(b, 1);
    both.insert(both.end(), second.begin(), second.end());
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(GzipData::gunzippedWithError(both), expected);
}

TEST(GzipData, EmptyAndBrokenInput) {
    // Empty input gives an empty result rather than nullopt, in both directions.
    EXPECT_EQ(GzipData::gzippedWithCompressionLevel({}, 6), Bytes{});
    EXPECT_EQ(GzipData::gunzippedWithError({}), Bytes{});

    const Bytes data = sample(20000, 0);
    const Bytes gz = *GzipData::gzippedWithCompressionLevel(data, 6);
    // compress produces a zlib-wrapped stream, not gzip, so it serves as input of the wrong format
    // that must be rejected.
    uLongf zlen = compressBound(data.size());
    Bytes zlibWrapped(zlen);
    ASSERT_EQ(compress(zlibWrapped.data(), &zlen, data.data(), data.size()), Z_OK);
    zlibWrapped.resize(zlen);
    Bytes corrupt = gz;
    // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so the sixth byte from the
    // end lies inside the CRC.
    corrupt[corrupt.size() - 6] ^= 0xFF;  // CRC-32 of the trailer
    Bytes trailing = gz;
    trailing.push_back('x');

    const std::pair<const char*, Bytes> broken[] = {
        {"zlib wrapper", zlibWrapped},
        {"truncated", Bytes(gz.begin(), gz.end() - 5)},
        {"header only", Bytes(gz.begin(), gz.begin() + 10)},
        {"bad checksum", corrupt},
        {"trailing garbage", trailing},
    };
    // Every broken input gives nullopt and prints "inflateInit: " plus the error text to stderr,
    // and that text is "Invalid data" in all five cases.
    for (const auto& [what, input] : broken) {
        std::string error;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(GzipData::gunzippedWithError(input, &error), std::nullopt) << what;
        const std::string console = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(console, "inflateInit: " + error + "\n") << what;
        EXPECT_EQ(error, "Invalid data") << what;
    }

    std::string error;
    ::testing::internal::CaptureStderr();
    // Level 42 is out of zlib's range, so deflateInit2 fails with the "Invalid stream state" text.
    EXPECT_EQ(GzipData::gzippedWithCompressionLevel(data, 42, &error), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "deflateInit2: Invalid stream state\n");
}

TEST(GzipData, ErrorTexts) {
    // Known codes map to fixed texts. Codes outside the set, positive or negative, print "Unknown
    // error: " followed by the number.
    const std::pair<int, const char*> cases[] = {
        {-6, "Incorrect zlib version"}, {-5, "Output buffer too small"}, {-4, "Insufficient memory"},
        {-3, "Invalid data"},           {-2, "Invalid stream state"},    {0, "OK"},
        {1, "End of stream"},           {2, "NEED_DICT"},                {7, "Unknown error: 7"},
        {-99, "Unknown error: -99"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(GzipData::zlibError(code), text);
    // Code -1 reports the current errno through strerror, so errno is set just before the call.
    errno = ENOENT;
    EXPECT_EQ(GzipData::zlibError(-1), std::string("errno: ") + std::strerror(ENOENT));
}

}  // namespace
