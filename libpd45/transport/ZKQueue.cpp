/*
 * A byte ring over storage it either allocates or borrows from the caller. Writers append raw
 * bytes (add, add3) or a 16-byte head followed by data (add4head); each refuses input larger than
 * the free room, and writeAt wraps at capacity. Readers peek without consuming (read, readexact,
 * read4head, JumpHeadSizeRead) and drop bytes with del; get, getexact and get4head peek and then
 * drop. add4head and add3 set current to where their bytes begin.
 */
#include "ZKQueue.h"

#include <cstring>
#include <new>

CZKQueue::CZKQueue() : headBuf(new char[HeadSize]()) {}

CZKQueue::~CZKQueue()
{
    release();
    delete[] headBuf;
}

void CZKQueue::release()
{
    // Only init(int) sets owned, so a borrowed buffer is never freed here.
    if (owned && storage)
        delete[] storage;
    storage = nullptr;
    capacity = 0;
    owned = 0;
}

int CZKQueue::init(int newSize)
{
    release();
    if (newSize < 0)
        return -1;
    // A size of 0 still allocates one byte, so storage is non-null and adds of 0 bytes succeed.
    storage = new (std::nothrow) char[newSize > 0 ? newSize : 1];
    if (!storage)
        return -1;
    capacity = newSize;
    owned = 1;
    clear();
    return 0;
}

int CZKQueue::init(char* buffer, int newSize)
{
    release();
    if (!buffer || newSize < 0)
        return -1;
    storage = buffer;
    capacity = newSize;
    owned = 0;
    clear();
    return 0;
}

void CZKQueue::clear()
{
    if (storage && capacity > 0)
        std::memset(storage, 0, static_cast<size_t>(capacity));
    size = writePos = readPos = 0;
    current = storage;
}

void CZKQueue::writeAt(const char* data, int n)
{
    int pos = writePos == capacity ? 0 : writePos;
    const int k = capacity - pos;
    const int first = n < k ? n : k;
    std::memcpy(storage + pos, data, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(storage, data + first, static_cast<size_t>(n - first));
    // Wrap example: capacity 10, pos 7, n 5 gives k 3; 3 bytes go to 7..9, 2 go to 0..1, and
    // writePos becomes n-k = 2. A write ending exactly at capacity gives 0.
    pos = pos + n < capacity ? pos + n : n - k;
    writePos = pos;
    size += n;
}

void CZKQueue::peekAt(int from, char* buf, int n) const
{
    // JumpHeadSizeRead passes readPos+16, which may pass the end by less than one capacity, so one
    // subtraction suffices.
    if (from >= capacity)
        from -= capacity;
    const int k = capacity - from;
    const int first = n < k ? n : k;
    std::memcpy(buf, storage + from, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(buf + first, storage, static_cast<size_t>(n - first));
}

int CZKQueue::add(const char* data, int n)
{
    if (n < 0 || !storage || n > capacity - size || (n > 0 && !data))
        return -1;
    if (n > 0)
        writeAt(data, n);
    return 0;
}

int CZKQueue::add4head(int type, int value, const char* data, int n)
{
    // The 64-bit sum keeps n+16 from overflowing when n is near INT_MAX.
    if (n < 0 || !storage || static_cast<int64_t>(n) + HeadSize > capacity - size || (n > 0 && !data))
        return -1;
    int32_t head[4] = {type, value, headCount, n};
    headCount += 1;
    std::memcpy(headBuf, head, HeadSize);
    current = storage + (writePos == capacity ? 0 : writePos);
    writeAt(headBuf, HeadSize);
    if (n > 0)
        writeAt(data, n);
    return 0;
}

int CZKQueue::add3(const char* data, int n)
{
    if (n < 0 || !storage || n > capacity - size || (n > 0 && !data))
        return -1;
    current = storage + (writePos == capacity ? 0 : writePos);
    if (n > 0)
        writeAt(data, n);
    return 0;
}

int CZKQueue::read(char* buf, int n)
{
    if (size <= 0)
        return -1;
    if (n < 0 || !buf)
        return -1;
    // Returns at most size bytes and leaves them queued; del consumes them.
    const int take = n < size ? n : size;
    peekAt(readPos, buf, take);
    return take;
}

int CZKQueue::del(int n)
{
    if (size <= 0)
        return -1;
    if (n < 0)
        return -1;
    const int take = n < size ? n : size;
    int pos = readPos + take;
    if (pos >= capacity)
        pos -= capacity;
    readPos = pos;
    size -= take;
    return 0;
}

int CZKQueue::get(char* buf, int n)
{
    const int got = read(buf, n);
    if (got > 0)
        del(got);
    return got;
}

int CZKQueue::getexact(char* buf, int n)
{
    if (size <= 0)
        return -1;
    // An empty queue gives -1; a request longer than what is queued gives -2 and consumes nothing.
    if (n < 0 || n > size || !buf)
        return -2;
    peekAt(readPos, buf, n);
    del(n);
    return 0;
}

int CZKQueue::readexact(char* buf, int n)
{
    if (size <= 0)
        return -1;
    if (n < 0 || n > size || !buf)
        return -3;
    peekAt(readPos, buf, n);
    return n;
}

char* CZKQueue::get4head()
{
    return getexact(headBuf, HeadSize) == 0 ? headBuf : nullptr;
}

char* CZKQueue::read4head()
{
    return readexact(headBuf, HeadSize) == HeadSize ? headBuf : nullptr;
}

int CZKQueue::JumpHeadSizeRead(char* buf, int n)
{
    // The count is capped by the bytes queued after the head, not by the length field inside it.
    if (size <= HeadSize || n < 0 || !buf)
        return -1;
    const int available = size - HeadSize;
    const int take = n < available ? n : available;
    peekAt(readPos + HeadSize, buf, take);
    return take;
}

int CZKQueue::copy(CZKQueue* source)
{
    if (!source || !storage || source->size > capacity)
        return -1;
    clear();
    if (source->size > 0)
        source->peekAt(source->readPos, storage, source->size);
    size = source->size;
    writePos = source->size == capacity ? 0 : source->size;
    headCount = source->headCount;
    return 0;
}
