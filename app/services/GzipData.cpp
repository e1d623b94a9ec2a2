/*
 * Compresses and decompresses byte buffers in the gzip format through zlib. Both directions feed
 * zlib in slices of at most kSlice bytes, because zlib counts in uInt. Every failure goes through
 * fail(), which turns a zlib result code into text with zlibError(), optionally prints it, and
 * returns none. Compression writes straight into a growing output buffer, while decompression goes
 * through a fixed 4 KiB step buffer and walks every gzip member.
 */
#include "GzipData.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

// zlib counts in uInt: larger buffers are fed and drained in slices.
constexpr std::size_t kSlice = 1u << 30;
constexpr std::size_t kInflateStep = 4096;

// Returns none so callers can return its result directly; the text is stored only when the caller
// passed a place for it.
std::optional<GzipData::Bytes> fail(std::string* error, const char* step, int code, bool console) {
    const std::string text = GzipData::zlibError(code);
    if (console) std::fprintf(stderr, "%s: %s\n", step, text.c_str());
    if (error) *error = text;
    return std::nullopt;
}

}  // namespace

std::string GzipData::zlibError(int code) {
    switch (code) {
    case Z_VERSION_ERROR: return "Incorrect zlib version";
    case Z_BUF_ERROR: return "Output buffer too small";
    case Z_MEM_ERROR: return "Insufficient memory";
    case Z_DATA_ERROR: return "Invalid data";
    case Z_STREAM_ERROR: return "Invalid stream state";
    // errno is read when the text is built, so this must run before anything else changes errno.
    case Z_ERRNO: return std::string("errno: ") + std::strerror(errno);
    case Z_OK: return "OK";
    case Z_STREAM_END: return "End of stream";
    case Z_NEED_DICT: return "NEED_DICT";
    default: return "Unknown error: " + std::to_string(code);
    }
}

std::optional<GzipData::Bytes> GzipData::gzippedWithCompressionLevel(const Bytes& data, int level,
                                                                     std::string* error) {
    if (data.empty()) return Bytes{};
    z_stream stream{};
    // Window bits 31 is 15 plus 16, which selects the gzip wrapper; memory level 9 is zlib's
    // largest.
    int rc = deflateInit2(&stream, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(error, "deflateInit2", rc, true);

    // deflateBound covers the gzip header and trailer for this stream; the
    // buffer still grows when a stream needs more (zlib 1.2.13 underestimates
    // stored blocks at level 0 with memory level 9).
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    std::size_t inPos = 0;
    std::size_t outPos = 0;
    do {
        // A full buffer grows by an eighth, at least 64 bytes, so 800 bytes become 900.
        if (outPos == out.size()) out.resize(out.size() + std::max<std::size_t>(64, out.size() / 8));
        const std::size_t inSlice = std::min(kSlice, data.size() - inPos);
        const std::size_t outSlice = std::min(kSlice, out.size() - outPos);
        stream.next_in = const_cast<Bytef*>(data.data() + inPos);
        stream.avail_in = static_cast<uInt>(inSlice);
        stream.next_out = out.data() + outPos;
        stream.avail_out = static_cast<uInt>(outSlice);
        // Z_FINISH goes only with the slice that reaches the end of the input; earlier slices use
        // Z_NO_FLUSH.
        const bool last = inPos + inSlice == data.size();
        rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        inPos += inSlice - stream.avail_in;
        outPos += outSlice - stream.avail_out;
        // Z_BUF_ERROR only means no progress for lack of room, so the loop goes on and the buffer
        // grows on the next pass.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    } while (rc != Z_STREAM_END);
    // The stream is ended before the check, so its memory is freed on failure too.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return fail(error, "deflate", rc, false);
    out.resize(outPos);
    return out;
}

std::optional<GzipData::Bytes> GzipData::gunzippedWithError(const Bytes& data, std::string* error) {
    if (data.empty()) return Bytes{};
    z_stream stream{};
    int rc = inflateInit2(&stream, 31);
    if (rc != Z_OK) return fail(error, "inflateInit2", rc, true);

    Bytes out;
    // The cap keeps data.size() * 2 from overflowing.
    out.reserve(std::min<std::size_t>(data.size() * 2, SIZE_MAX / 2));
    std::uint8_t step[kInflateStep];
    std::size_t inPos = 0;
    for (;;) {
        const std::size_t inSlice = std::min(kSlice, data.size() - inPos);
        stream.next_in = const_cast<Bytef*>(data.data() + inPos);
        stream.avail_in = static_cast<uInt>(inSlice);
        stream.next_out = step;
        stream.avail_out = sizeof step;
        rc = inflate(&stream, Z_NO_FLUSH);
        inPos += inSlice - stream.avail_in;
        // Whatever this call produced, up to 4096 bytes, is appended before the result code is
        // checked.
        out.insert(out.end(), step, step + (sizeof step - stream.avail_out));
        if (rc == Z_STREAM_END) {
            // A concatenated stream holds further members: go on with each.
            if (inPos == data.size()) break;
            // Resetting keeps the settings but clears the member state, so the next bytes must
            // start a new gzip header; trailing bytes that do not give a data error.
            rc = inflateReset(&stream);
            if (rc != Z_OK) break;
            continue;
        }
        if (rc == Z_BUF_ERROR && inPos == data.size()) {
            rc = Z_DATA_ERROR;  // input ended inside a member: truncated
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return fail(error, "inflateInit", rc, true);
    return out;
}
