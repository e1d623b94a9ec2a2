/*
 * Turns STUN messages into bytes and back. A Packet keeps its attributes in order and indexed by
 * type. Encode lays out the attributes after the header, draws a fresh transaction id, writes the
 * header and may append a FINGERPRINT whose CRC-32 covers everything before it. Decode reads the
 * header, creates an Address for address types and a plain Attribute for any other, and checks a
 * FINGERPRINT when present. Address applies the magic-cookie XOR only when given a transaction id,
 * which Decode passes only for XOR-MAPPED-ADDRESS.
 */
#include "stun_message.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace zk::stun {

namespace {
// IEEE 802.3 CRC-32 (reflected, polynomial 0xEDB88320), table built once.
struct Crc32Table {
    uint32_t entries[256];
    Crc32Table()
    {
        // Each entry is the CRC of one byte value after eight shift-and-XOR steps, so crc32
        // handles a whole byte per lookup.
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};
const Crc32Table crc32_tab;

// Multi-byte fields are big-endian, the network order STUN uses.
uint16_t read16(const unsigned char* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void write16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void write32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Rounds up to a multiple of 4: 0 stays 0, 5 gives 8, 8 stays 8.
int padded(int length)
{
    return (length + 3) & ~3;
}

// Address types whose value is not XORed; XOR-MAPPED-ADDRESS is handled apart.
bool isPlainAddress(uint16_t type)
{
    return (type >= STUN_ATTR_MAPPED_ADDRESS && type <= STUN_ATTR_CHANGED_ADDRESS) ||
           type == STUN_ATTR_RESPONSE_ORIGIN || type == STUN_ATTR_OTHER_ADDRESS;
}

// size must end right after the FINGERPRINT: its CRC is compared with the CRC of every byte before
// it, XORed with STUN_FINGERPRINT_XOR.
bool fingerprintMatches(const unsigned char* message, int size)
{
    // The FINGERPRINT attribute is the last eight bytes: type, length 4, CRC.
    if (size < STUN_HEADER_SIZE + 8)
        return false;
    const unsigned char* fp = message + size - 8;
    if (read16(fp) != STUN_ATTR_FINGERPRINT || read16(fp + 2) != 4)
        return false;
    const uint32_t expected = crc32(message, static_cast<size_t>(size - 8)) ^ STUN_FINGERPRINT_XOR;
    return read32(fp + 4) == expected;
}
}  // namespace

uint32_t crc32(const unsigned char* data, size_t size)
{
    // Starts at all ones and inverts at the end, as the reflected CRC-32 does; each step looks up
    // the low byte of the running value XORed with the data byte.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = crc32_tab.entries[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Attribute on the wire (RFC 5389 section 15):
//   0      2 bytes  type
//   2      2 bytes  length of the value, without padding
//   4      length   value, padded with unspecified bytes to a multiple of 4
int Attribute::Encode(char* buffer, int offset, int size)
{
    auto* p = reinterpret_cast<unsigned char*>(buffer) + offset;
    write16(p, type_);
    write16(p + 2, length_);
    if (length_ && value_)
        std::memcpy(p + 4, value_.get(), length_);
    // The padding is counted but not written, so it keeps what the buffer held; Packet::Encode's
    // buffer is zeroed. A length of 5 writes 9 bytes and returns 12.
    return 4 + padded(length_);
}

int Attribute::Decode(char* buffer, int offset, int size)
{
    if (offset < 0 || size - offset < 4)
        return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer) + offset;
    const uint16_t length = read16(p + 2);
    // Only the value, not its padding, must fit before size; the returned count includes padding,
    // so a last attribute can move the caller's offset past size.
    if (length > size - offset - 4)
        return -1;
    type_ = read16(p);
    SetValue(length, p + 4);
    return 4 + padded(length_);
}

void Attribute::SetValue(unsigned short length, const unsigned char* value)
{
    Reserve(length);
    if (length && value)
        std::memcpy(value_.get(), value, length);
}

void Attribute::Reserve(unsigned short length)
{
    // One spare zero byte follows the value; a new array replaces the old one rather than being
    // written into.
    value_ = std::shared_ptr<unsigned char[]>(new unsigned char[length + 1u]());
    length_ = length;
}

unsigned short Address::XorPort(unsigned short port, const unsigned char* tid)
{
    // tid only selects the XOR form: the port is XORed with the cookie's upper half, so 0x1234
    // becomes 0x3326.
    return tid ? static_cast<unsigned short>(port ^ (STUN_MAGIC_COOKIE >> 16)) : port;
}

void Address::XorInAddr(unsigned char* addr4, const unsigned char* tid)
{
    // IPv4 is XORed with the cookie alone; the transaction id matters only for IPv6.
    if (!tid)
        return;
    unsigned char cookie[4];
    write32(cookie, STUN_MAGIC_COOKIE);
    for (int i = 0; i < 4; ++i)
        addr4[i] ^= cookie[i];
}

void Address::XorIn6Addr(unsigned char* addr16, const unsigned char* tid)
{
    if (!tid)
        return;
    unsigned char key[16];
    write32(key, STUN_MAGIC_COOKIE);
    std::memcpy(key + 4, tid, 12);
    for (int i = 0; i < 16; ++i)
        addr16[i] ^= key[i];
}

void Address::SetAddress(int fam, const unsigned char* addr, unsigned short p)
{
    family = static_cast<unsigned char>(fam);
    port = p;
    std::memset(address, 0, sizeof address);
    // Family 2 is IPv6 with 16 bytes; any other value is taken as 4 IPv4 bytes.
    std::memcpy(address, addr, fam == 2 ? 16 : 4);
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(fam == 2 ? AF_INET6 : AF_INET, address, buf, sizeof buf);
    text = buf;
}

// Address value (RFC 5389 sections 15.1 and 15.2):
//   0      1 byte   reserved
//   1      1 byte   family: 1 IPv4, 2 IPv6
//   2      2 bytes  port (XORed with the cookie's upper half in XOR-MAPPED-ADDRESS)
//   4      4 or 16  address (XORed with the cookie, and for IPv6 the transaction id)
int Address::Decode(char* buffer, int offset, int size, const unsigned char* tid)
{
    // decoded stays false for a value that is too short, of unknown family or of the wrong length;
    // such an attribute is still consumed, so a message walk goes past it.
    decoded = false;
    const int consumed = Attribute::Decode(buffer, offset, size);
    if (consumed < 0)
        return consumed;
    const unsigned char* v = value_.get();
    if (length_ < 4)
        return consumed;
    const unsigned char fam = v[1];
    const int addrLength = fam == 1 ? 4 : fam == 2 ? 16 : 0;
    // The value must be exactly 8 bytes for IPv4 or 20 for IPv6.
    if (addrLength == 0 || length_ != 4 + addrLength)
        return consumed;
    unsigned char addr[16] = {0};
    std::memcpy(addr, v + 4, static_cast<size_t>(addrLength));
    if (fam == 1)
        XorInAddr(addr, tid);
    else
        XorIn6Addr(addr, tid);
    SetAddress(fam, addr, XorPort(read16(v + 2), tid));
    decoded = true;
    return consumed;
}

int Address::Encode(char* buffer, int offset, int size, const unsigned char* tid)
{
    const int addrLength = family == 2 ? 16 : 4;
    // The value is rebuilt from family, port and address at every encode, then XORed in place when
    // tid is given.
    Reserve(static_cast<unsigned short>(4 + addrLength));
    unsigned char* v = value_.get();
    v[0] = 0;
    v[1] = family == 2 ? 2 : 1;
    write16(v + 2, XorPort(port, tid));
    std::memcpy(v + 4, address, static_cast<size_t>(addrLength));
    if (family == 2)
        XorIn6Addr(v + 4, tid);
    else
        XorInAddr(v + 4, tid);
    return Attribute::Encode(buffer, offset, size);
}

int ChangeRequest::Encode(char* buffer, int offset, int size)
{
    unsigned char v[4];
    write32(v, flags_);
    SetValue(4, v);
    return Attribute::Encode(buffer, offset, size);
}

int ChangeRequest::Decode(char* buffer, int offset, int size)
{
    // Decoding into a copy leaves this object unchanged when the value is not 4 bytes; failure
    // returns 0, not -1.
    ChangeRequest probe;
    const int consumed = probe.Attribute::Decode(buffer, offset, size);
    if (consumed < 0 || probe.length_ != 4)
        return 0;
    *static_cast<Attribute*>(this) = probe;
    flags_ = read32(value_.get());
    return consumed;
}

bool Packet::AddAttributes(Attribute* attribute)
{
    if (!attribute)
        return false;
    // The packet takes ownership of the attribute; GetAttribute finds it by type.
    attributes_.emplace_back(attribute);
    index_.emplace(attribute->GetType(), attribute);
    return true;
}

Attribute* Packet::GetAttribute(unsigned short type)
{
    auto it = index_.find(type);
    return it == index_.end() ? nullptr : it->second;
}

std::vector<Attribute*> Packet::GetAttributes()
{
    std::vector<Attribute*> list;
    for (auto& a : attributes_)
        list.push_back(a.get());
    return list;
}

int Packet::getExpectedLength(bool withFingerprint)
{
    // Header, then 4 plus padded length per attribute, plus 8 for a FINGERPRINT: one 8-byte value
    // with a fingerprint gives 20 + 12 + 8 = 40.
    int length = STUN_HEADER_SIZE;
    for (auto& a : attributes_)
        length += 4 + padded(a->GetLength());
    return length + (withFingerprint ? 8 : 0);
}

void Packet::GenerateTID()
{
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until the whole id is filled;
    // interrupted calls are retried.
    while (got < sizeof tid_) {
        const ssize_t n = getrandom(tid_ + got, sizeof tid_ - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // No kernel randomness at all: fall back to the device.
            FILE* f = std::fopen("/dev/urandom", "rb");
            if (f) {
                got += std::fread(tid_ + got, 1, sizeof tid_ - got, f);
                std::fclose(f);
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
}

void Packet::SetTID(const unsigned char* tid)
{
    std::memcpy(tid_, tid, sizeof tid_);
}

// Message header (RFC 5389 section 6):
//   0      2 bytes  message type
//   2      2 bytes  message length: the attribute bytes after the header
//   4      4 bytes  magic cookie 0x2112A442
//   8      12 bytes transaction id
//   20     ...      attributes; FINGERPRINT last when present
unsigned short Packet::Encode(bool withFingerprint)
{
    const int expected = getExpectedLength(withFingerprint);
    // 128 zeroed bytes beyond the expected size; the zeroing also makes attribute padding zero.
    buffer_ = std::shared_ptr<unsigned char[]>(new unsigned char[static_cast<size_t>(expected) + 128]());
    char* out = reinterpret_cast<char*>(buffer_.get());
    int offset = STUN_HEADER_SIZE;
    for (auto& a : attributes_)
        offset += a->Encode(out, offset, expected + 128);
    // The length counts the FINGERPRINT although it is written last; for the 40-byte example
    // above, offset is 32 and length_ 20.
    length_ = static_cast<unsigned short>(offset - STUN_HEADER_SIZE + (withFingerprint ? 8 : 0));
    // Every encode draws a new transaction id, replacing any set with SetTID.
    GenerateTID();
    unsigned char* p = buffer_.get();
    write16(p, type_);
    write16(p + 2, length_);
    write32(p + 4, cookie_);
    std::memcpy(p + 8, tid_, sizeof tid_);
    if (withFingerprint) {
        // The header is written before this because the CRC covers it, including a length that
        // already counts the FINGERPRINT.
        const uint32_t fp = crc32(p, static_cast<size_t>(offset)) ^ STUN_FINGERPRINT_XOR;
        write16(p + offset, STUN_ATTR_FINGERPRINT);
        write16(p + offset + 2, 4);
        write32(p + offset + 4, fp);
    }
    encoded_length_ = static_cast<unsigned short>(STUN_HEADER_SIZE + length_);
    return encoded_length_;
}

bool Packet::Decode(char* buffer, int size, bool headerOnly)
{
    if (!buffer || size < STUN_HEADER_SIZE)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer);
    type_ = read16(p);
    length_ = read16(p + 2);
    cookie_ = read32(p + 4);
    std::memcpy(tid_, p + 8, sizeof tid_);
    // A header alone, or headerOnly, ends decoding without reading attributes.
    if (length_ == 0 || headerOnly)
        return true;
    // Only this message's bytes are walked, even when more were received.
    const int end = std::min(size, STUN_HEADER_SIZE + static_cast<int>(length_));
    int offset = STUN_HEADER_SIZE;
    int fingerprintEnd = -1;
    while (offset < end) {
        if (end - offset < 4)
            return false;
        const uint16_t type = read16(p + offset);
        std::unique_ptr<Attribute> attribute;
        int consumed;
        if (isPlainAddress(type) || type == STUN_ATTR_XOR_MAPPED_ADDRESS) {
            auto address = std::make_unique<Address>();
            consumed = address->Decode(buffer, offset, end, type == STUN_ATTR_XOR_MAPPED_ADDRESS ? tid_ : nullptr);
            attribute = std::move(address);
        } else {
            attribute = std::make_unique<Attribute>();
            consumed = attribute->Decode(buffer, offset, end);
        }
        if (consumed < 0)
            return false;
        // Only the first FINGERPRINT decides where the CRC check ends.
        if (type == STUN_ATTR_FINGERPRINT && fingerprintEnd < 0)
            fingerprintEnd = offset + 8;
        AddAttributes(attribute.release());
        offset += consumed;
    }
    Attribute* fp = GetAttribute(STUN_ATTR_FINGERPRINT);
    if (!fp)
        return true;
    if (fp->GetLength() != 4)
        return false;
    // The CRC covers the bytes up to the first FINGERPRINT; bytes after it are not checked.
    return fingerprintMatches(p, fingerprintEnd);
}

bool Packet::CheckFP(char* buffer, int size)
{
    return buffer && fingerprintMatches(reinterpret_cast<const unsigned char*>(buffer), size);
}

}  // namespace zk::stun
