// DataHeaderPacker: the header of every data message (audio, video, text,
// binary), after the fixed header:
//
//   Index  Description  Content
//   0      node_number  u8, the sender's stream number; fragments share it
//   1      member_list  string: JSON array of {"instant_tag": n}, "" for everyone
//
// The fields of each type follow, then the payload to the end of the message.
#pragma once

#include <string>

#include "fixed_packer.h"

namespace ZKPSnet {

struct _DataHeader {
    uint8_t node_number = 0;
    std::string member_list;
};

class DataHeaderPacker : public FixedPacker {
public:
    explicit DataHeaderPacker(uint8_t version) : FixedPacker(version) {}

    virtual uint8_t node_number() const { return data_header_.node_number; }
    virtual void set_node_number(char node) { data_header_.node_number = static_cast<uint8_t>(node); }
    virtual const std::string& member_list() const { return data_header_.member_list; }
    virtual void set_member_list(const std::string& list) { data_header_.member_list = list; }
    virtual uint32_t data_size() const = 0;
    virtual void set_data_size(uint32_t size) = 0;
    // Number of payload bytes that follow the fields (replaces, not adds).
    virtual void add_remaining_length(int payload) { payload_length_ = payload; }
    virtual int length() const { return 3 + static_cast<int>(data_header_.member_list.size()); }

protected:
    // Remaining length := length() + payload, then the fixed and data headers.
    void PackHeaders(ByteBuf& buf, int payload);
    // The fixed and data headers of a whole message; false when they do not
    // parse. Throws what the buffer throws for the data header.
    bool UnpackHeaders(ByteBuf& buf);
    // Headers, then the type's fields; any exception while reading is false.
    template <typename Fields> bool UnpackGuarded(ByteBuf& buf, Fields&& read_fields)
    {
        try {
            if (!UnpackHeaders(buf))
                return false;
            read_fields();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    _DataHeader data_header_;
    int payload_length_ = 0;
};

// Fields shared by audio and video after the data header:
//   version >= 2 only: u32 timestamp, u8 qos_level << 4 | dropable
//   always:            u32 data_size, u8 use_record
struct _MediaFields {
    uint32_t timestamp = 0;
    uint8_t qos_level = 0;
    bool dropable = false;
    uint32_t data_size = 0;
    bool use_record = false;

    static int Length(uint8_t version) { return (version >= 2 ? 5 : 0) + 5; }
    void Pack(ByteBuf& buf, uint8_t version) const;
    void Unpack(ByteBuf& buf, uint8_t version);
};

// A new packer for a received data message type (8 audio, 9 video, 10 text,
// 11 binary) of that protocol version; null for any other type.
DataHeaderPacker* CreateDataHeaderPackerFromType(uint8_t version, int type);
// Deletes a packer made by the factory; null is ignored.
void DestroyDataHeaderPacker(void* packer);

}  // namespace ZKPSnet
