// A bounded buffer that messages are written into and read from: int32 in
// host byte order, and strings / byte blocks as an int32 length followed by
// that many bytes (no terminator; null or empty is the length 0 alone).
//
// Gateway frame built with it:
//   Index  Description
//   0      int32 length of the body (SetDataLength: pos - 8)
//   4      int32 message type
//   8      body
//
// Every bound is checked in 64 bits: the lengths come from remote frames.
#pragma once

#include <cstdint>

class MemStream {
public:
    MemStream() = default;
    ~MemStream();
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;

    int Init(int size);
    int Init(char* buffer, int size);
    void Clear();
    int Reset();
    int CheckOverflow(int n) const;

    int WriteRaw(const void* data, int n);
    int WriteRawEx(const void* data, int n) { return WriteRaw(data, n); }
    int WriteInt(int v);
    int WriteString(const char* s);
    int WriteString(const char* s, int n);
    int WriteBinary(const char* p, int n) { return WriteString(p, n); }

    int ReadRaw(void* dest, int n);
    int ReadRawEx(void* dest, int n) { return ReadRaw(dest, n); }
    int ReadInt(int* v);
    int Peek();
    int ReadString(char* buf, int size);
    int ReadBinary(char* buf, int size) { return ReadString(buf, size); }
    void RollBack();

    char* GetStreamBufferPtr() const { return buffer; }
    int GetStreamBufferLen() const { return capacity; }
    int GetStreamSize() const { return pos; }
    void SetDataLength();

private:
    void release();

    char* buffer = nullptr;
    int32_t capacity = 0;
    int32_t pos = 0;
    int32_t owned = 0;
};
