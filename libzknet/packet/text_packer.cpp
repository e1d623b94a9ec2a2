/*
 * Sends a text message as the data headers followed by one counted string; the text length goes to
 * PackHeaders as the payload size.
 */
#include "text_packer.h"

namespace ZKPSnet {

TextPacker::TextPacker(uint8_t version) : DataHeaderPacker(version)
{
    header_.message_type = kText;
}

bool TextPacker::Packing(ByteBuf& buf)
{
    PackHeaders(buf, static_cast<int>(text_message_.size()));
    EncodeString(buf, text_message_);
    return true;
}

bool TextPacker::Unpack(ByteBuf& buf)
{
    return UnpackGuarded(buf, [&] { DecodeString(buf, text_message_); });
}

}  // namespace ZKPSnet
