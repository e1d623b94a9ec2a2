// ByteBuf: the growable little-endian byte buffer every packet is built and
// parsed in. One contiguous array with a reader and a writer index:
//
//   0 <= reader index <= writer index <= capacity <= (growth up to) max capacity
//
// Get/Set work at absolute positions and move no index; Read/Write work at
// the reader/writer index and advance it. Every bounds violation throws Error
// before anything changes.
#pragma once

#include <boost/shared_array.hpp>
#include <cstdint>

#include "error.h"

class ByteBuf {
public:
    // 512 bytes, growing up to 4096.
    ByteBuf();
    // size bytes, growing up to max_capacity (0 means 4096).
    ByteBuf(int size, int max_capacity);
    // The caller's array, all of it readable. wrap true: the array stays the
    // caller's; false: the buffer takes it and frees it with delete[].
    ByteBuf(char* array, int length, int max_capacity, bool wrap);
    ByteBuf(char* array, int capacity, int reader_index, int writer_index, int max_capacity, bool wrap);
    ByteBuf(const ByteBuf&) = delete;
    ByteBuf& operator=(const ByteBuf&) = delete;

    void Initialize(char* array, int capacity, int reader_index, int writer_index, int max_capacity, bool wrap);

    int Capacity() const { return capacity_; }
    int MaxCapacity() const { return max_capacity_; }
    ByteBuf& Capacity(int new_capacity);
    void SetArray(char* array, bool wrap);
    void EnsureAccessible() const;

    char* Array();
    char* ReadableArray();
    char* WritableArray();

    int ReaderIndex() const { return reader_index_; }
    int WriterIndex() const { return writer_index_; }
    ByteBuf& ReaderIndex(int reader_index);
    ByteBuf& WriterIndex(int writer_index);
    ByteBuf& AddReaderIndex(int n) { return ReaderIndex(reader_index_ + n); }
    ByteBuf& AddWriterIndex(int n) { return WriterIndex(writer_index_ + n); }
    ByteBuf& SetIndex(int reader_index, int writer_index);
    ByteBuf& Clear() { return SetIndex(0, 0); }

    bool IsReadable() const { return writer_index_ > reader_index_; }
    bool IsReadable(int n) const { return writer_index_ - reader_index_ >= n; }
    bool IsWritable() const { return capacity_ > writer_index_; }
    bool IsWritable(int n) const { return capacity_ - writer_index_ >= n; }
    int Length() const { return writer_index_; }
    int ReadableBytes() const { return writer_index_ - reader_index_; }
    int WritableBytes() const { return capacity_ - writer_index_; }
    int MaxWritableBytes() const { return max_capacity_ - writer_index_; }

    ByteBuf& MarkReaderIndex() { marked_reader_index_ = reader_index_; return *this; }
    ByteBuf& ResetReaderIndex() { reader_index_ = marked_reader_index_; return *this; }
    ByteBuf& MarkWriterIndex() { marked_writer_index_ = writer_index_; return *this; }
    ByteBuf& ResetWriterIndex() { writer_index_ = marked_writer_index_; return *this; }

    ByteBuf& EnsureWritable(int min_writable_bytes);
    int CalculateNewCapacity(int min_new_capacity) const;

    // Absolute accessors.
    bool GetBool(int index) const;
    int8_t GetByte(int index) const;
    uint8_t GetUnsignedByte(int index) const;
    int16_t GetShort(int index) const;
    uint16_t GetUnsignedShort(int index) const;
    int32_t GetInt32(int index) const;
    uint32_t GetUnsignedInt32(int index) const;
    int64_t GetInt64(int index) const;
    uint64_t GetUnsignedInt64(int index) const;
    float GetFloat(int index) const;
    double GetDouble(int index) const;

    ByteBuf& SetBool(int index, bool value);
    ByteBuf& SetByte(int index, int value);
    ByteBuf& SetShort(int index, int value);
    ByteBuf& SetInt32(int index, int32_t value);
    ByteBuf& SetInt64(int index, int64_t value);
    ByteBuf& SetFloat(int index, float value);
    ByteBuf& SetDouble(int index, double value);

    // Reader-index accessors.
    bool ReadBool();
    int8_t ReadByte();
    uint8_t ReadUnsignedByte();
    int16_t ReadShort();
    uint16_t ReadUnsignedShort();
    int32_t ReadInt32();
    uint32_t ReadUnsignedInt32();
    int64_t ReadInt64();
    uint64_t ReadUnsignedInt64();
    float ReadFloat();
    double ReadDouble();

    // Writer-index accessors.
    ByteBuf& WriteBool(bool value);
    ByteBuf& WriteByte(int value);
    ByteBuf& WriteShort(int value);
    ByteBuf& WriteInt32(int32_t value);
    ByteBuf& WriteInt64(int64_t value);
    ByteBuf& WriteFloat(float value);
    ByteBuf& WriteDouble(double value);

    // Byte blocks. dst/src capacity is the size of the caller's array and
    // dst/src index a position in it; the short forms use length and 0.
    ByteBuf& GetBytes(int index, char* dst, int length);
    ByteBuf& GetBytes(int index, char* dst, int dst_capacity, int length);
    ByteBuf& GetBytes(int index, char* dst, int dst_capacity, int dst_index, int length);
    ByteBuf& SetBytes(int index, const char* src, int length);
    ByteBuf& SetBytes(int index, const char* src, int src_capacity, int length);
    ByteBuf& SetBytes(int index, const char* src, int src_capacity, int src_index, int length);
    // A new array of length bytes; the caller frees it with delete[].
    char* ReadBytes(int length);
    ByteBuf& ReadBytes(char* dst, int length);
    ByteBuf& ReadBytes(char* dst, int dst_capacity, int length);
    ByteBuf& ReadBytes(char* dst, int dst_capacity, int dst_index, int length);
    ByteBuf& WriteBytes(const char* src, int length);
    ByteBuf& WriteBytes(const char* src, int src_capacity, int length);
    ByteBuf& WriteBytes(const char* src, int src_capacity, int src_index, int length);

    void CheckIndex(int index) const;
    void CheckIndex(int index, int length) const;
    void CheckDstIndex(int index, int length, int dst_index, int dst_capacity) const;
    void CheckSrcIndex(int index, int length, int src_index, int src_capacity) const;
    void CheckReadableBytes(int minimum_readable_bytes) const;

private:
    // Little-endian load/store of an integer of N bytes at a checked position.
    template <typename T> T Load(int index) const;
    template <typename T> void Store(int index, T value);
    template <typename T> T Read();
    template <typename T> void Write(T value);

    int reader_index_ = 0;
    int writer_index_ = 0;
    int marked_reader_index_ = 0;
    int marked_writer_index_ = 0;
    int capacity_ = 0;
    int max_capacity_ = 0;
    boost::shared_array<char> array_;
};
