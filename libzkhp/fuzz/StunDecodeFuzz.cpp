// Feeds arbitrary bytes to the STUN decoder as one received message.
#include "stunclient/stun_message.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy: any read past the received bytes is caught.
    std::vector<char> buffer(data, data + size);
    zk::stun::Packet packet;
    packet.Decode(buffer.data(), static_cast<int>(buffer.size()), false);
    for (zk::stun::Attribute* attribute : packet.GetAttributes())
        (void)attribute->GetLength();
    packet.CheckFP(buffer.data(), static_cast<int>(buffer.size()));
    return 0;
}
