// gzip compression and decompression of byte buffers through zlib (window
// bits 31: the gzip wrapper).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class GzipData {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The gzip form of `data` at a zlib level (-1 default, 0 to 9); an empty
    // buffer gives an empty buffer. None on failure; `error`, when given,
    // then holds the zlib error text.
    static std::optional<Bytes> gzippedWithCompressionLevel(const Bytes& data, int level,
                                                            std::string* error = nullptr);
    // The decompressed bytes of every member of a gzip stream; an empty
    // buffer gives an empty buffer. None for anything that is not a complete
    // gzip stream (zlib-wrapped data, truncation, bad checksums, trailing
    // bytes that are no gzip member).
    static std::optional<Bytes> gunzippedWithError(const Bytes& data, std::string* error = nullptr);
    // The text of a zlib result code.
    static std::string zlibError(int code);
};
