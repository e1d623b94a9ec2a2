#include "gateway/CPDNetSocket.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// Time-out arguments of a direct ReadExact (the library does not use them).
constexpr int kReadExactSeconds = 30000;
}  // namespace

CPDNetSocket::CPDNetSocket(std::uint32_t writeBufferSize, std::uint32_t readBufferSize)
{
    SetReadBufferSize(readBufferSize);
    SetWriteBufferSize(writeBufferSize);
}

CPDNetSocket::~CPDNetSocket()
{
    readBuffer_.reset();
    writeBuffer_.reset();
    // A session already closed by its owner is not closed twice: the library
    // defines a close followed by the object's deletion, nothing more.
    if (!sessionClosed()) CloseSession();
}

bool CPDNetSocket::SetBufferSize(std::uint32_t writeSize, std::uint32_t readSize)
{
    const bool write = SetWriteBufferSize(writeSize);
    const bool read = SetReadBufferSize(readSize);
    return write && read;
}

bool CPDNetSocket::SetReadBufferSize(std::uint32_t n)
{
    // Bytes already read from the session and not yet taken are never dropped.
    if (n < readPending_) return false;
    if (n == 0) {
        readBuffer_.reset();
        readCapacity_ = readPending_ = readCursor_ = 0;
        return true;
    }
    if (n == readCapacity_) return true;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[n]);
    if (!grown) return false;
    if (readPending_) std::memcpy(grown.get(), readBuffer_.get() + readCursor_, readPending_);
    readBuffer_ = std::move(grown);
    readCapacity_ = n;
    readCursor_ = 0;
    return true;
}

bool CPDNetSocket::SetWriteBufferSize(std::uint32_t n)
{
    // Bytes written and not yet sent are never dropped: flush them first.
    if (n < writeCount_) return false;
    if (n == 0) {
        writeBuffer_.reset();
        writeCapacity_ = writeCount_ = 0;
        return true;
    }
    if (n == writeCapacity_) return true;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[n]);
    if (!grown) return false;
    if (writeCount_) std::memcpy(grown.get(), writeBuffer_.get(), writeCount_);
    writeBuffer_ = std::move(grown);
    writeCapacity_ = n;
    return true;
}

bool CPDNetSocket::write(const void* data, int n)
{
    if (!data || n < 1) return false;
    const char* bytes = static_cast<const char*>(data);
    const std::uint32_t size = static_cast<std::uint32_t>(n);
    const std::uint32_t room = writeCapacity_ - writeCount_;
    if (size <= room) {
        std::memcpy(writeBuffer_.get() + writeCount_, bytes, size);
        writeCount_ += size;
        return true;
    }
    // Fill the buffer and send it whole (an empty buffer has nothing to send).
    if (room) std::memcpy(writeBuffer_.get() + writeCount_, bytes, room);
    writeCount_ += room;
    if (writeCount_ > 0) {
        const int sent = WriteExact(writeBuffer_.get(), static_cast<int>(writeCount_));
        writeCount_ = 0;
        if (sent != 0) return false;
    }
    const char* rest = bytes + room;
    const std::uint32_t restSize = size - room;
    if (restSize >= writeCapacity_) return WriteExact(const_cast<char*>(rest), static_cast<int>(restSize)) == 0;
    std::memcpy(writeBuffer_.get(), rest, restSize);
    writeCount_ = restSize;
    return true;
}

bool CPDNetSocket::flush()
{
    if (writeCount_ == 0) return true;
    const int sent = WriteExact(writeBuffer_.get(), static_cast<int>(writeCount_));
    writeCount_ = 0;
    return sent == 0;
}

bool CPDNetSocket::read(void* buffer, int n)
{
    if (!buffer || n < 0) return false;
    char* out = static_cast<char*>(buffer);
    const std::uint32_t size = static_cast<std::uint32_t>(n);
    if (readPending_ >= size) {
        if (size) std::memcpy(out, readBuffer_.get() + readCursor_, size);
        readCursor_ += size;
        readPending_ -= size;
        return true;
    }
    const std::uint32_t head = readPending_;
    if (head) std::memcpy(out, readBuffer_.get() + readCursor_, head);
    readPending_ = readCursor_ = 0;
    const std::uint32_t rest = size - head;

    if (rest >= readCapacity_)
        return CPDNet42::ReadExact(out + head, static_cast<int>(rest), kReadExactSeconds, 0) == 0;

    std::uint32_t filled = 0;
    while (filled < rest) {
        const int got = CPDNet42::Read(readBuffer_.get() + filled, static_cast<int>(readCapacity_ - filled));
        if (got < 1) return false;
        // Never trust a count beyond what was asked for.
        filled += std::min(static_cast<std::uint32_t>(got), readCapacity_ - filled);
    }
    std::memcpy(out + head, readBuffer_.get(), rest);
    readCursor_ = rest;
    readPending_ = filled - rest;
    return true;
}
