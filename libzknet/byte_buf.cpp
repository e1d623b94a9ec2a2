/*
 * A growable byte array with a read position and a write position that keeps 0 <= reader_index_ <=
 * writer_index_ <= capacity_ <= max_capacity_. Read* consume from the reader index and Write*
 * append at the writer index; writes grow the array through EnsureWritable, CalculateNewCapacity
 * and Capacity, but never past the maximum. Get* and Set* work at absolute indices and move
 * neither index. Every access first checks that an array is installed and that the range fits, and
 * throws Error when it does not. The array is either owned by the buffer or wrapped, in which case
 * it stays the caller's.
 */
#include "byte_buf.h"

#include <bit>
#include <cstring>
#include <memory>

// Values are stored in the machine's own order, which must be little-endian:
// the wire is little-endian and no byte is ever swapped.
static_assert(std::endian::native == std::endian::little, "ByteBuf needs a little-endian host");

namespace {

// ByteBuf() starts with 512 bytes and may grow to 4096.
constexpr int kDefaultCapacity = 512;
constexpr int kDefaultMaxCapacity = 4096;
// The size at which CalculateNewCapacity switches from doubling to fixed 4 MiB steps.
constexpr int kCapacityThreshold = 4 * 1024 * 1024;

// Deleter of a wrapped caller's array: the array stays the caller's.
struct emptyDeleter {
    // A deleter that does nothing, so releasing a wrapped array leaves the caller's memory alone.
    void operator()(char*) const {}
};

}  // namespace

ByteBuf::ByteBuf() : ByteBuf(kDefaultCapacity, kDefaultMaxCapacity) {}

ByteBuf::ByteBuf(int size, int max_capacity)
{
    // The unique_ptr owns the new array only until array_ does, so it is freed on every path that
    // throws.
    std::unique_ptr<char[]> storage(new char[size]);
    try {
        Initialize(storage.get(), size, 0, 0, max_capacity, false);
    } catch (...) {
        // When SetIndex throws, SetArray has already handed the storage to array_; releasing the
        // unique_ptr keeps the array from being freed twice. A throw before that lets the
        // unique_ptr free it.
        if (array_.get() == storage.get())
            storage.release();  // installed: the buffer frees it
        throw;
    }
    storage.release();
}

ByteBuf::ByteBuf(char* array, int length, int max_capacity, bool wrap)
{
    // The whole given length counts as written data: reader 0, writer length.
    Initialize(array, length, 0, length, max_capacity, wrap);
}

ByteBuf::ByteBuf(char* array, int capacity, int reader_index, int writer_index, int max_capacity, bool wrap)
{
    Initialize(array, capacity, reader_index, writer_index, max_capacity, wrap);
}

void ByteBuf::Initialize(char* array, int capacity, int reader_index, int writer_index, int max_capacity, bool wrap)
{
    capacity_ = capacity;
    // A maximum below 1 falls back to 4096, so passing 0 gives 4096.
    max_capacity_ = max_capacity < 1 ? kDefaultMaxCapacity : max_capacity;
    marked_reader_index_ = 0;
    marked_writer_index_ = 0;
    if (array == nullptr)
        throw Error("initial_array is null");
    if (max_capacity < 0)
        throw Error("max_capacity: (expected: >= 0)");
    // SetArray runs before SetIndex, and capacity_ is already set, so the indices are checked
    // against the new array's size.
    SetArray(array, wrap);
    SetIndex(reader_index, writer_index);
}

// Only grows: a size at or below the current capacity changes nothing. Growth copies all old
// bytes, so both indices keep their meaning.
ByteBuf& ByteBuf::Capacity(int new_capacity)
{
    if (new_capacity < 0 || new_capacity > max_capacity_)
        throw Error("new_capacity: %d", new_capacity);
    if (new_capacity > capacity_) {
        char* grown = new char[new_capacity];
        if (capacity_ > 0)
            std::memcpy(grown, array_.get(), capacity_);
        // Replacing the array releases the old one through its own deleter; the grown copy is
        // always owned by the buffer.
        SetArray(grown, false);
        capacity_ = new_capacity;
    }
    return *this;
}

void ByteBuf::SetArray(char* array, bool wrap)
{
    if (wrap)
        array_.reset(array, emptyDeleter());
    else
        array_.reset(array);
}

void ByteBuf::EnsureAccessible() const
{
    // Throws when no array is installed.
    if (!array_)
        throw Error("don't accessible");
}

char* ByteBuf::Array()
{
    EnsureAccessible();
    return array_.get();
}

char* ByteBuf::ReadableArray()
{
    EnsureAccessible();
    // Points at the first unread byte; readable bytes run up to the writer index. Growth replaces
    // the array, which makes this pointer stale.
    return array_.get() + reader_index_;
}

char* ByteBuf::WritableArray()
{
    EnsureAccessible();
    return array_.get() + writer_index_;
}

ByteBuf& ByteBuf::ReaderIndex(int reader_index)
{
    if (reader_index < 0 || reader_index > writer_index_)
        throw Error("reader_index: %d (expected: 0 <= reader_index <= writer_index(%d)", reader_index, writer_index_);
    reader_index_ = reader_index;
    return *this;
}

ByteBuf& ByteBuf::WriterIndex(int writer_index)
{
    // The bound is capacity_, not max_capacity_, so the writer index can pass the current array
    // only through EnsureWritable.
    if (writer_index < reader_index_ || writer_index > capacity_)
        throw Error("writer_index: %d (expected: reader_index(%d) <= writer_index <= capacity(%d)", writer_index,
                    reader_index_, capacity_);
    writer_index_ = writer_index;
    return *this;
}

// Both indices are checked together, so a move that is valid as a whole passes even when setting
// either index alone would fail, for example from (0,10) to (20,30).
ByteBuf& ByteBuf::SetIndex(int reader_index, int writer_index)
{
    if (reader_index < 0 || reader_index > writer_index || writer_index > capacity_)
        throw Error("reader_index: %d, writer_index: %d (expected: 0 <= reader_index <= writer_index <= capacity(%d)",
                    reader_index, writer_index, capacity_);
    reader_index_ = reader_index;
    writer_index_ = writer_index;
    return *this;
}

// For example, with capacity 512 and writer 500, asking for 20 bytes exceeds the 12 free bytes, so
// the array grows to CalculateNewCapacity(520), which is 1024.
ByteBuf& ByteBuf::EnsureWritable(int min_writable_bytes)
{
    if (min_writable_bytes < 0)
        throw Error("min_writable_bytes: %d (expected: >= 0)", min_writable_bytes);
    if (min_writable_bytes <= capacity_ - writer_index_)
        return *this;
    // Written as a subtraction, so writer index plus request cannot overflow int.
    if (min_writable_bytes > max_capacity_ - writer_index_)
        throw Error("writer_index(%d) + min_writable_bytes(%d) exceeds max_capacity(%d)", writer_index_,
                    min_writable_bytes, max_capacity_);
    return Capacity(CalculateNewCapacity(writer_index_ + min_writable_bytes));
}

// Below 4 MiB the capacity doubles from 64; above it grows in 4 MiB steps;
// never beyond the max capacity.
int ByteBuf::CalculateNewCapacity(int min_new_capacity) const
{
    // Exactly 4 MiB is returned as it is.
    if (min_new_capacity == kCapacityThreshold)
        return kCapacityThreshold;
    if (min_new_capacity > kCapacityThreshold) {
        // Rounds down to a whole number of steps and adds one: 5 MiB gives 4 MiB plus 4 MiB, which
        // is 8 MiB.
        int new_capacity = min_new_capacity / kCapacityThreshold * kCapacityThreshold;
        // If one more step would pass the maximum, the maximum is returned instead; the
        // subtraction keeps the sum from overflowing.
        if (new_capacity > max_capacity_ - kCapacityThreshold)
            return max_capacity_;
        return new_capacity + kCapacityThreshold;
    }
    // Doubles from 64 until the request fits: 520 goes 64, 128, 256, 512, 1024.
    int new_capacity = 64;
    while (new_capacity < min_new_capacity)
        new_capacity <<= 1;
    return new_capacity < max_capacity_ ? new_capacity : max_capacity_;
}

// ---- checks -----------------------------------------------------------------

void ByteBuf::CheckIndex(int index) const
{
    if (index < 0 || index >= capacity_)
        throw Error("index: %d (expected: range(0, %d))", index, capacity_);
}

void ByteBuf::CheckIndex(int index, int length) const
{
    if (length < 0)
        throw Error("length: %d (expected: >= 0)", length);
    // Written as capacity_ - length, so index + length cannot overflow; with capacity 512 and
    // length 4, the last valid index is 508.
    if (index < 0 || index > capacity_ - length)
        throw Error("index: %d, length: %d (expected: range(0, %d))", index, length, capacity_);
}

void ByteBuf::CheckDstIndex(int index, int length, int dst_index, int dst_capacity) const
{
    CheckIndex(index, length);
    if (dst_index < 0 || dst_index > dst_capacity - length)
        throw Error("dstIndex: %d, length: %d (expected: range(0, %d))", dst_index, length, dst_capacity);
}

void ByteBuf::CheckSrcIndex(int index, int length, int src_index, int src_capacity) const
{
    CheckIndex(index, length);
    if (src_index < 0 || src_index > src_capacity - length)
        throw Error("src_index: %d, length: %d (expected: range(0, %d))", src_index, length, src_capacity);
}

void ByteBuf::CheckReadableBytes(int minimum_readable_bytes) const
{
    if (minimum_readable_bytes < 0)
        throw Error("minimum_readable_bytes: %d (expected: >= 0)", minimum_readable_bytes);
    // With reader 10 and writer 12, asking for 4 bytes fails, since 10 > 12 - 4.
    if (reader_index_ > writer_index_ - minimum_readable_bytes)
        throw Error("reader_index(%d) + length(%d) exceeds writer_index(%d)", reader_index_, minimum_readable_bytes,
                    writer_index_);
}

// ---- typed accessors --------------------------------------------------------

template <typename T> T ByteBuf::Load(int index) const
{
    EnsureAccessible();
    // For one byte, CheckIndex(index) sets the same bound as CheckIndex(index, 1).
    if (sizeof(T) == 1)
        CheckIndex(index);
    else
        CheckIndex(index, sizeof(T));
    T value;
    // memcpy reads at any alignment; bytes come out in native little-endian order, which the
    // static_assert requires.
    std::memcpy(&value, array_.get() + index, sizeof(T));
    return value;
}

template <typename T> void ByteBuf::Store(int index, T value)
{
    EnsureAccessible();
    if (sizeof(T) == 1)
        CheckIndex(index);
    else
        CheckIndex(index, sizeof(T));
    std::memcpy(array_.get() + index, &value, sizeof(T));
}

template <typename T> T ByteBuf::Read()
{
    // The readable check against writer_index_ comes first; Load then checks the same bytes
    // against capacity_.
    CheckReadableBytes(sizeof(T));
    T value = Load<T>(reader_index_);
    // The reader index moves only after the load succeeded, so a throw leaves it in place.
    reader_index_ += sizeof(T);
    return value;
}

template <typename T> void ByteBuf::Write(T value)
{
    EnsureAccessible();
    // EnsureWritable may replace the array, so the destination pointer is taken only after it
    // returns.
    EnsureWritable(sizeof(T));
    std::memcpy(array_.get() + writer_index_, &value, sizeof(T));
    writer_index_ += sizeof(T);
}

bool ByteBuf::GetBool(int index) const { return Load<uint8_t>(index) != 0; }
int8_t ByteBuf::GetByte(int index) const { return Load<int8_t>(index); }
uint8_t ByteBuf::GetUnsignedByte(int index) const { return Load<uint8_t>(index); }
int16_t ByteBuf::GetShort(int index) const { return Load<int16_t>(index); }
uint16_t ByteBuf::GetUnsignedShort(int index) const { return Load<uint16_t>(index); }
int32_t ByteBuf::GetInt32(int index) const { return Load<int32_t>(index); }
uint32_t ByteBuf::GetUnsignedInt32(int index) const { return Load<uint32_t>(index); }
int64_t ByteBuf::GetInt64(int index) const { return Load<int64_t>(index); }
uint64_t ByteBuf::GetUnsignedInt64(int index) const { return Load<uint64_t>(index); }
float ByteBuf::GetFloat(int index) const { return Load<float>(index); }
double ByteBuf::GetDouble(int index) const { return Load<double>(index); }

ByteBuf& ByteBuf::SetBool(int index, bool value) { Store<uint8_t>(index, value ? 1 : 0); return *this; }
// Keeps only the low 8 bits of value; SetShort keeps the low 16, so 0x12345 is stored as bytes 45
// 23.
ByteBuf& ByteBuf::SetByte(int index, int value) { Store<uint8_t>(index, static_cast<uint8_t>(value)); return *this; }
ByteBuf& ByteBuf::SetShort(int index, int value) { Store<uint16_t>(index, static_cast<uint16_t>(value)); return *this; }
ByteBuf& ByteBuf::SetInt32(int index, int32_t value) { Store<int32_t>(index, value); return *this; }
ByteBuf& ByteBuf::SetInt64(int index, int64_t value) { Store<int64_t>(index, value); return *this; }
ByteBuf& ByteBuf::SetFloat(int index, float value) { Store<float>(index, value); return *this; }
ByteBuf& ByteBuf::SetDouble(int index, double value) { Store<double>(index, value); return *this; }

// Any nonzero byte reads as true; WriteBool and SetBool store only 1 or 0.
bool ByteBuf::ReadBool() { return Read<uint8_t>() != 0; }
int8_t ByteBuf::ReadByte() { return Read<int8_t>(); }
uint8_t ByteBuf::ReadUnsignedByte() { return Read<uint8_t>(); }
int16_t ByteBuf::ReadShort() { return Read<int16_t>(); }
uint16_t ByteBuf::ReadUnsignedShort() { return Read<uint16_t>(); }
int32_t ByteBuf::ReadInt32() { return Read<int32_t>(); }
uint32_t ByteBuf::ReadUnsignedInt32() { return Read<uint32_t>(); }
int64_t ByteBuf::ReadInt64() { return Read<int64_t>(); }
uint64_t ByteBuf::ReadUnsignedInt64() { return Read<uint64_t>(); }
float ByteBuf::ReadFloat() { return Read<float>(); }
double ByteBuf::ReadDouble() { return Read<double>(); }

ByteBuf& ByteBuf::WriteBool(bool value) { Write<uint8_t>(value ? 1 : 0); return *this; }
ByteBuf& ByteBuf::WriteByte(int value) { Write<uint8_t>(static_cast<uint8_t>(value)); return *this; }
ByteBuf& ByteBuf::WriteShort(int value) { Write<uint16_t>(static_cast<uint16_t>(value)); return *this; }
ByteBuf& ByteBuf::WriteInt32(int32_t value) { Write<int32_t>(value); return *this; }
ByteBuf& ByteBuf::WriteInt64(int64_t value) { Write<int64_t>(value); return *this; }
ByteBuf& ByteBuf::WriteFloat(float value) { Write<float>(value); return *this; }
ByteBuf& ByteBuf::WriteDouble(double value) { Write<double>(value); return *this; }

// ---- byte blocks ------------------------------------------------------------

ByteBuf& ByteBuf::GetBytes(int index, char* dst, int length) { return GetBytes(index, dst, length, 0, length); }

ByteBuf& ByteBuf::GetBytes(int index, char* dst, int dst_capacity, int length)
{
    return GetBytes(index, dst, dst_capacity, 0, length);
}

// Copies out without moving either index; the range is checked in both buffers before any byte
// moves.
ByteBuf& ByteBuf::GetBytes(int index, char* dst, int dst_capacity, int dst_index, int length)
{
    EnsureAccessible();
    CheckDstIndex(index, length, dst_index, dst_capacity);
    // A zero-length call never passes its pointers to memcpy.
    if (length > 0)
        std::memcpy(dst + dst_index, array_.get() + index, length);
    return *this;
}

ByteBuf& ByteBuf::SetBytes(int index, const char* src, int length) { return SetBytes(index, src, length, 0, length); }

ByteBuf& ByteBuf::SetBytes(int index, const char* src, int src_capacity, int length)
{
    return SetBytes(index, src, src_capacity, 0, length);
}

ByteBuf& ByteBuf::SetBytes(int index, const char* src, int src_capacity, int src_index, int length)
{
    EnsureAccessible();
    CheckSrcIndex(index, length, src_index, src_capacity);
    if (length > 0)
        std::memcpy(array_.get() + index, src + src_index, length);
    return *this;
}

// The caller owns the returned array and must free it with delete[]; a length of 0 still returns a
// one-byte array.
char* ByteBuf::ReadBytes(int length)
{
    CheckReadableBytes(length);
    // The unique_ptr frees the array if GetBytes throws, and is released only once the reader
    // index has moved.
    std::unique_ptr<char[]> out(new char[length > 0 ? length : 1]);
    GetBytes(reader_index_, out.get(), length, 0, length);
    reader_index_ += length;
    return out.release();
}

ByteBuf& ByteBuf::ReadBytes(char* dst, int length) { return ReadBytes(dst, length, 0, length); }

ByteBuf& ByteBuf::ReadBytes(char* dst, int dst_capacity, int length) { return ReadBytes(dst, dst_capacity, 0, length); }

ByteBuf& ByteBuf::ReadBytes(char* dst, int dst_capacity, int dst_index, int length)
{
    CheckReadableBytes(length);
    GetBytes(reader_index_, dst, dst_capacity, dst_index, length);
    // Advances by length only after the copy succeeded.
    reader_index_ += length;
    return *this;
}

ByteBuf& ByteBuf::WriteBytes(const char* src, int length) { return WriteBytes(src, length, 0, length); }

ByteBuf& ByteBuf::WriteBytes(const char* src, int src_capacity, int length)
{
    return WriteBytes(src, src_capacity, 0, length);
}

ByteBuf& ByteBuf::WriteBytes(const char* src, int src_capacity, int src_index, int length)
{
    EnsureAccessible();
    // Check the source before growing, so a bad call changes nothing.
    if (length < 0)
        throw Error("length: %d (expected: >= 0)", length);
    if (src_index < 0 || src_index > src_capacity - length)
        throw Error("src_index: %d, length: %d (expected: range(0, %d))", src_index, length, src_capacity);
    // Growth happens only after the source was accepted; SetBytes then checks the range again
    // against the possibly grown capacity.
    EnsureWritable(length);
    SetBytes(writer_index_, src, src_capacity, src_index, length);
    writer_index_ += length;
    return *this;
}
