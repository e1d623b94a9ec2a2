// Writer and reader of agent session packets: a growable byte buffer with a
// read cursor. Field encodings (little-endian throughout):
//
//   integer   int32
//   Boolean   1 byte: 1 true, 0 false
//   string    int32 byte count n, then n bytes of text (no terminator)
//   data      int32 byte count n, then n bytes
//
// A packet starts with its int32 command code. getDataForSending puts an
// int32 L = size - 4 (the bytes after the command code) in front of it.
// Every read checks the bytes left before it touches them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ZKMessageData {
public:
    using Bytes = std::vector<std::uint8_t>;
    enum class Encoding { ASCII, UTF8 };

    void setEncoding(Encoding encoding) { encoding_ = encoding; }

    Bytes getData() const { return data_; }
    Bytes getDataForSending() const;
    Bytes getDataOfRemaining() const;
    std::int32_t getDataSize() const { return std::int32_t(data_.size()); }
    std::int32_t getDataSizeOfRemaining() const { return std::int32_t(remaining()); }

    bool setData(const Bytes& data);
    void clearData();

    // A missing text, or one the encoding cannot represent, is written as n = 0.
    void addString(const std::optional<std::string>& text);
    void addInteger(std::int32_t value);
    void addBOOL(bool value);
    void addData(const Bytes& data);

    bool isReadableInteger() const { return remaining() >= 4; }
    bool isReadableBool() const { return remaining() >= 1; }
    bool isReadableString() const;
    bool isReadableSize(std::int32_t n) const { return std::int64_t(remaining()) >= n; }
    bool isEmpty() const { return data_.empty(); }

    // -1 (position unchanged) when fewer than 4 bytes remain.
    std::int32_t readInteger();
    std::int32_t seekInteger() const;
    // False when no byte remains; true exactly for the byte 1.
    bool readBool();
    // None when the length or the bytes are not all there, or the bytes are
    // not valid text; the text ends at the first zero byte.
    std::optional<std::string> readString();
    // Skips fields: type 1 two strings, type 0 one integer.
    void readDummyDataWithType(int type);

    std::int32_t position() const { return std::int32_t(position_); }

private:
    std::size_t remaining() const { return data_.size() - position_; }
    bool representable(const std::string& text) const;

    Bytes data_;
    std::size_t position_ = 0;
    Encoding encoding_ = Encoding::ASCII;
};
