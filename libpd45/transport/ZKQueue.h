// A ring of bytes of fixed capacity that can also hold records behind
// 16-byte heads. The queue never grows by itself: an owner that needs more
// room makes a larger queue (init) and moves the contents over (copy).
//
// Record head, four int32 in host byte order:
//   Index  Description
//   0      type
//   4      a value of the caller's choice
//   8      running number (headCount)
//   12     length of the data that follows
//
// No lock: owners guard a queue that several threads touch.
#pragma once

#include <cstdint>

class CZKQueue {
public:
    static constexpr int HeadSize = 16;

    CZKQueue();
    virtual ~CZKQueue();
    CZKQueue(const CZKQueue&) = delete;
    CZKQueue& operator=(const CZKQueue&) = delete;

    int init(int size);
    int init(char* buffer, int size);
    void clear();

    int add(const char* data, int n);
    int add4head(int type, int value, const char* data, int n);
    int add3(const char* data, int n);

    int get(char* buf, int n);
    int getexact(char* buf, int n);
    char* get4head();
    int read(char* buf, int n);
    int readexact(char* buf, int n);
    char* read4head();
    int JumpHeadSizeRead(char* buf, int n);
    int del(int n);

    int getBufLen() const { return capacity; }
    int getSize() const { return size; }
    int getFreeSize() const { return capacity - size; }
    char* getcurrentPtr() const { return current; }
    int getHeadNum() const { return headCount; }

    // Copies every byte queued in `source` (which keeps them) to the start of
    // this queue; -1 when they do not fit (nothing changes).
    int copy(CZKQueue* source);

private:
    void release();
    // Copies n bytes out of the ring starting at `from`, without moving it.
    void peekAt(int from, char* buf, int n) const;
    void writeAt(const char* data, int n);

    char* storage = nullptr;
    int32_t capacity = 0;
    int32_t size = 0;
    int32_t owned = 0;
    int32_t writePos = 0;
    int32_t readPos = 0;
    int32_t headCount = 0;
    char* headBuf = nullptr;
    char* current = nullptr;
};
