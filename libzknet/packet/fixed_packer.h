// FixedPacker: the fixed header shared by every message (see packer.h for
// its bytes) and the base of every message class.
#pragma once

#include "packer.h"

struct _tagFixedHeader {
    uint8_t message_type = 0;
    uint8_t version = 2;
    uint32_t tag_number = 0;
    uint8_t fragment_type = 0;
    int32_t remaining_length = 0;
};

class FixedPacker : public Packer {
public:
    explicit FixedPacker(uint8_t version = 2) { header_.version = version; }
    ~FixedPacker() override = default;

    // Fewer than 7 readable bytes, or a remaining length whose bytes are not
    // all there: false, with the reader index where it was. Otherwise true
    // with the reader index after the header. The type is not checked.
    bool Unpack(ByteBuf& buf) override;
    // Writes the header; throws Error for a type the writer does not send or
    // a remaining length beyond four bytes, before writing anything.
    bool Packing(ByteBuf& buf) override;

    virtual uint8_t message_type() const { return header_.message_type; }
    virtual void set_message_type(char type) { header_.message_type = static_cast<uint8_t>(type); }
    virtual uint8_t version() const { return header_.version; }
    virtual void set_version(char version) { header_.version = static_cast<uint8_t>(version); }
    virtual uint32_t tag_number() const { return header_.tag_number; }
    virtual void set_tag_number(unsigned int tag) { header_.tag_number = tag; }
    virtual uint8_t fragment_type() const { return header_.fragment_type; }
    virtual void set_fragment_type(char type) { header_.fragment_type = static_cast<uint8_t>(type); }
    virtual int remaining_length() const { return header_.remaining_length; }
    virtual void set_remaining_length(int length) { header_.remaining_length = length; }

    static constexpr int LeastPacketSize() { return 7; }
    static constexpr int PacketSize() { return 10; }

    // Throws Error("Invalid message_type: %d") unless the type is one the
    // writer sends (1 to 5, 8 to 12).
    void CheckFixedHeader() const;

protected:
    // The header tag, whatever a subclass makes tag_number() mean.
    uint32_t header_tag() const { return header_.tag_number; }

    _tagFixedHeader header_;
};

// A control message with no body (keep-alive request and answer, DISCONNECT).
template <uint8_t Type> class HeaderOnlyPacker : public FixedPacker {
public:
    explicit HeaderOnlyPacker(uint8_t version) : FixedPacker(version) { header_.message_type = Type; }

    bool Unpack(ByteBuf& buf) override { return FixedPacker::Unpack(buf); }
    bool Packing(ByteBuf& buf) override
    {
        set_remaining_length(length());
        return FixedPacker::Packing(buf);
    }
    int length() const { return 0; }
    void CheckData() const {}
};
