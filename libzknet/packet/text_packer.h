// TextPacker: message type 10. Data header, then the text as one string
// field; the text bytes count as the payload of the remaining length.
#pragma once

#include "data_header_packer.h"

namespace ZKPSnet {

class TextPacker : public DataHeaderPacker {
public:
    explicit TextPacker(uint8_t version);

    bool Unpack(ByteBuf& buf) override;
    bool Packing(ByteBuf& buf) override;
    uint32_t data_size() const override { return static_cast<uint32_t>(text_message_.size()); }
    void set_data_size(uint32_t) override {}
    // The string field's count only; the text itself is the payload count.
    int length() const override { return DataHeaderPacker::length() + 2; }

    const std::string& text_message() const { return text_message_; }
    // A zero byte ends the text.
    void set_text_message(const char* text) { text_message_ = text != nullptr ? text : ""; }

private:
    std::string text_message_;
};

}  // namespace ZKPSnet
