/*
 * Writes and reads CONNACK: the fixed header with remaining length 1, then the result byte.
 */
#include "conn_ack_packer.h"

namespace ZKPSnet {

bool ConnAckPacker::Packing(ByteBuf& buf)
{
    set_remaining_length(length());
    FixedPacker::Packing(buf);
    buf.WriteByte(data_.login_result);
    return true;
}

bool ConnAckPacker::Unpack(ByteBuf& buf)
{
    if (!FixedPacker::Unpack(buf))
        return false;
    data_.login_result = buf.ReadUnsignedByte();
    return true;
}

}  // namespace ZKPSnet
