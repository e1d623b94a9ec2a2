/*
 * Backs MemStream with either a heap buffer it owns (Init with a size) or a caller's buffer (Init
 * with a pointer). A single cursor, pos, serves both writing and reading, so a message is written,
 * rewound with Reset, and then read. Every read or write first checks pos plus its length against
 * capacity, and fails with a negative result before it moves pos. ReadString and Peek use RollBack
 * to give back the 4-byte length they consumed when they refuse or only look.
 */
#include "MemStream.h"

#include <cstring>
#include <new>

MemStream::~MemStream() { release(); }

void MemStream::release()
{
    // Only an owned buffer is deleted. A caller's buffer is just forgotten.
    if (owned && buffer)
        delete[] buffer;
    buffer = nullptr;
    capacity = 0;
    owned = 0;
}

int MemStream::Init(int size)
{
    release();
    pos = 0;
    if (size < 0)
        return -1;
    // A size of 0 still allocates one byte, but capacity stays 0, so only empty writes succeed.
    buffer = new (std::nothrow) char[size > 0 ? size : 1]();
    if (!buffer)
        return -1;
    capacity = size;
    owned = 1;
    return 0;
}

int MemStream::Init(char* external, int size)
{
    release();
    pos = 0;
    if (!external || size < 0)
        return -1;
    buffer = external;
    capacity = size;
    return 0;
}

void MemStream::Clear()
{
    if (buffer && capacity > 0)
        std::memset(buffer, 0, static_cast<size_t>(capacity));
}

int MemStream::Reset()
{
    pos = 0;
    return 0;
}

int MemStream::CheckOverflow(int n) const
{
    if (n < 0)
        return -1;
    // Checked in 64 bits so that pos near INT32_MAX plus a large n cannot wrap into a passing
    // value.
    return static_cast<int64_t>(pos) + n <= capacity ? 0 : -1;
}

int MemStream::WriteRaw(const void* data, int n)
{
    if (CheckOverflow(n) != 0 || (n > 0 && !data))
        return -1;
    if (n > 0)
        std::memcpy(buffer + pos, data, static_cast<size_t>(n));
    pos += n;
    return 0;
}

int MemStream::WriteInt(int v) { return WriteRaw(&v, 4); }

int MemStream::WriteString(const char* s)
{
    if (!s)
        return WriteString(nullptr, 0);
    const size_t n = std::strlen(s);
    if (n > static_cast<size_t>(INT32_MAX - 4))
        return -1;
    return WriteString(s, static_cast<int>(n));
}

int MemStream::WriteString(const char* s, int n)
{
    if (n < 0)
        return -1;
    if (n == 0 || !s)
        return WriteInt(0) == 0 ? 0 : -1;
    // Room for both the 4-byte length and the body is checked before anything is written, so a
    // failure never leaves a lone length. With capacity 10 and n 7, 0 + 7 + 4 > 10 fails.
    if (CheckOverflow(n) != 0 || static_cast<int64_t>(pos) + n + 4 > capacity)
        return -1;
    if (WriteInt(n) != 0)
        return -2;
    if (WriteRaw(s, n) != 0)
        return -3;
    return 0;
}

int MemStream::ReadRaw(void* dest, int n)
{
    if (CheckOverflow(n) != 0 || (n > 0 && !dest))
        return -1;
    if (n > 0)
        std::memcpy(dest, buffer + pos, static_cast<size_t>(n));
    pos += n;
    return 0;
}

int MemStream::ReadInt(int* v) { return ReadRaw(v, 4); }

int MemStream::Peek()
{
    int v = 0;
    if (ReadInt(&v) != 0)
        return -1;
    RollBack();
    return v;
}

int MemStream::ReadString(char* buf, int size)
{
    int length = 0;
    if (ReadInt(&length) != 0)
        return -1;
    // A negative length from a remote frame is refused like one too long.
    if (length < 0 || length >= size || !buf) {
        RollBack();
        return -2;
    }
    // The length fits buf but runs past the stream's capacity.
    if (CheckOverflow(length) != 0) {
        RollBack();
        return -3;
    }
    // buf is zeroed first and length is at most size - 1, so the result always ends with a
    // terminator.
    std::memset(buf, 0, static_cast<size_t>(size));
    ReadRaw(buf, length);
    return 0;
}

void MemStream::RollBack()
{
    // Steps back one int, so it only undoes the 4-byte read just made.
    pos = pos >= 4 ? pos - 4 : 0;
}

void MemStream::SetDataLength()
{
    if (!buffer || capacity < 4)
        return;
    // Stores the body length after the 8-byte header at offset 0, so it belongs after the body is
    // written. A pos of 20 stores 12.
    const int32_t length = pos - 8;
    std::memcpy(buffer, &length, 4);
}
