/*
 * XORs bytes with kMask into a new buffer, leaving the first commandLength bytes unmasked;
 * decoding makes the same pass with no unmasked prefix.
 */
#include "session/BitCrossModule.h"

#include <algorithm>

std::vector<std::uint8_t> BitCrossModule::encBitCrossWise(const std::uint8_t* data, std::size_t size,
                                                          int commandLength)
{
    std::vector<std::uint8_t> out(data, data + size);
    // Zero or negative masks every byte; a length past the end is clamped, so 10 on a 6-byte
    // buffer leaves all 6 unmasked.
    const std::size_t clear = commandLength <= 0 ? 0 : std::min<std::size_t>(std::size_t(commandLength), size);
    for (std::size_t i = clear; i < size; ++i) out[i] ^= kMask;
    return out;
}

std::vector<std::uint8_t> BitCrossModule::decBitCrossWise(const std::uint8_t* data, std::size_t size)
{
    return encBitCrossWise(data, size, 0);
}
