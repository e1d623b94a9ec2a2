// STUN messages (RFC 5389) with the RFC 5780 attributes the NAT behaviour
// tests need: Binding requests with CHANGE-REQUEST and FINGERPRINT out,
// any response decoded into attributes in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zk::stun {

enum e_stun_attribute : uint16_t {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_RESPONSE_ADDRESS = 0x0002,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_FINGERPRINT = 0x8028,
    STUN_ATTR_RESPONSE_ORIGIN = 0x802B,
    STUN_ATTR_OTHER_ADDRESS = 0x802C,
};

constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr uint16_t STUN_BINDING_RESPONSE = 0x0101;
constexpr uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;
constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;
constexpr int STUN_HEADER_SIZE = 20;

uint32_t crc32(const unsigned char* data, size_t size);

// Type, length and value bytes of one attribute.
class Attribute {
public:
    Attribute() = default;
    explicit Attribute(unsigned short type) : type_(type) {}
    virtual ~Attribute() = default;
    // Writes header and value at offset (padding to four bytes not written);
    // returns 4 + the length rounded up to four. The buffer must be large enough.
    virtual int Encode(char* buffer, int offset, int size);
    // Reads the attribute at offset within size bytes; returns the bytes
    // consumed, or -1 when the attribute does not fit in the received bytes.
    virtual int Decode(char* buffer, int offset, int size);

    void SetValue(unsigned short length, const unsigned char* value);
    void Reserve(unsigned short length);
    unsigned short GetType() const { return type_; }
    unsigned short GetLength() const { return length_; }
    const unsigned char* GetValue() const { return value_.get(); }

protected:
    unsigned short type_ = 0;
    unsigned short length_ = 0;
    std::shared_ptr<unsigned char[]> value_;
};

class Address : public Attribute {
public:
    Address() = default;
    explicit Address(unsigned short type) : Attribute(type) {}
    // tid: the message's transaction id when the XOR rules apply, else null.
    int Decode(char* buffer, int offset, int size, const unsigned char* tid);
    int Encode(char* buffer, int offset, int size, const unsigned char* tid);
    using Attribute::Decode;
    using Attribute::Encode;

    static unsigned short XorPort(unsigned short port, const unsigned char* tid);
    static void XorInAddr(unsigned char* addr4, const unsigned char* tid);
    static void XorIn6Addr(unsigned char* addr16, const unsigned char* tid);

    void SetAddress(int family, const unsigned char* address, unsigned short port);

    unsigned char family = 1;
    unsigned short port = 0;
    unsigned char address[16] = {0};
    std::string text;
    // Whether the last Decode found an address of its family in the value
    // (else the fields above keep their defaults).
    bool decoded = false;
};

class ChangeRequest : public Attribute {
public:
    ChangeRequest() : Attribute(STUN_ATTR_CHANGE_REQUEST) {}
    ChangeRequest(bool changeIp, bool changePort) : ChangeRequest() { SetFlag(changeIp, changePort); }
    int Encode(char* buffer, int offset, int size) override;
    int Decode(char* buffer, int offset, int size) override;
    void SetFlag(bool changeIp, bool changePort)
    {
        SetIpFlag(changeIp);
        SetPortFlag(changePort);
    }
    void SetIpFlag(bool on) { if (on) flags_ |= 0x4; }
    void SetPortFlag(bool on) { if (on) flags_ |= 0x2; }
    bool IsChangeIP() const { return flags_ & 0x4; }
    bool IsChangePort() const { return flags_ & 0x2; }
    uint32_t GetFlags() const { return flags_; }

private:
    uint32_t flags_ = 0;
};

class Packet {
public:
    Packet() = default;
    virtual ~Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Takes ownership; false for null.
    bool AddAttributes(Attribute* attribute);
    Attribute* GetAttribute(unsigned short type);
    std::vector<Attribute*> GetAttributes();
    int getExpectedLength(bool withFingerprint);
    void GenerateTID();
    // Encodes into the packet's buffer with a fresh transaction id; returns
    // the encoded length.
    unsigned short Encode(bool withFingerprint);
    // Decodes received bytes. False for fewer than 20 bytes, an attribute
    // running past the received bytes (the walk stops there; what was decoded
    // stays), or a FINGERPRINT of the wrong size or value.
    bool Decode(char* buffer, int size, bool headerOnly);
    bool CheckFP(char* buffer, int size);
    bool CheckMI(char*, int) { return true; }

    void SetType(unsigned short type) { type_ = type; }
    unsigned short GetType() const { return type_; }
    unsigned short GetLength() const { return length_; }
    uint32_t GetCookie() const { return cookie_; }
    const unsigned char* GetTID() const { return tid_; }
    void SetTID(const unsigned char* tid);
    const unsigned char* GetBuffer() const { return buffer_.get(); }
    unsigned short GetEncodedLength() const { return encoded_length_; }

private:
    unsigned short type_ = 0;
    unsigned short length_ = 0;
    uint32_t cookie_ = STUN_MAGIC_COOKIE;
    unsigned char tid_[12] = {0};
    std::vector<std::unique_ptr<Attribute>> attributes_;
    std::map<unsigned short, Attribute*> index_;
    std::shared_ptr<unsigned char[]> buffer_;
    unsigned short encoded_length_ = 0;
};

}  // namespace zk::stun
