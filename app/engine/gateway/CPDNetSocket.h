// Buffered reading and writing over a libpd45 session: writes collect in a
// write buffer until it is full (or flushed) and go out with WriteExact;
// reads are served from a read buffer that the library's Read refills, and a
// request at least one buffer long goes straight to ReadExact. A buffer size
// of 0 turns that side's buffering off.
#pragma once

#include <cstdint>
#include <memory>

#include "gateway/CPDNet42.h"

class CPDNetSocket : public CPDNet42 {
public:
    CPDNetSocket(std::uint32_t writeBufferSize, std::uint32_t readBufferSize);
    // Frees both buffers and closes the session (unless it was closed
    // already), then the session object goes.
    ~CPDNetSocket() override;

    // Both setters; true when both took their size.
    bool SetBufferSize(std::uint32_t writeSize, std::uint32_t readSize);
    // 0 frees the buffer. Otherwise the buffer becomes n bytes and keeps what
    // it holds (pending read bytes move to its start). False, with the old
    // buffer kept, when n is below what the buffer holds (unread bytes, or
    // bytes not yet sent: they are never dropped) or the memory could not be
    // had.
    bool SetReadBufferSize(std::uint32_t n);
    bool SetWriteBufferSize(std::uint32_t n);

    // false for no data, n below 1 or a failed WriteExact.
    bool write(const void* data, int n);
    // Sends what is buffered; the buffer is empty afterwards either way.
    bool flush();
    // Exactly n bytes into buffer, or false.
    bool read(void* buffer, int n);

    virtual bool Write(const void* data, int n) { return write(data, n); }
    virtual bool Flush() { return flush(); }
    virtual bool Read(void* buffer, int n) { return read(buffer, n); }

    std::uint32_t writeBufferCapacity() const { return writeCapacity_; }
    std::uint32_t writeBufferCount() const { return writeCount_; }
    std::uint32_t readBufferCapacity() const { return readCapacity_; }
    std::uint32_t readPending() const { return readPending_; }

private:
    std::unique_ptr<char[]> writeBuffer_;
    std::uint32_t writeCapacity_ = 0;
    std::uint32_t writeCount_ = 0;
    std::unique_ptr<char[]> readBuffer_;
    std::uint32_t readCapacity_ = 0;
    std::uint32_t readPending_ = 0;
    std::uint32_t readCursor_ = 0;  // offset of the first pending byte
};
