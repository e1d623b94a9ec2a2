#include "Cbor.h"

#include "Nesting.h"

namespace curalis::platform {

nlohmann::json decodeCbor(const void* data, std::size_t size)
{
    const auto* begin = static_cast<const std::uint8_t*>(data);
    // nlohmann's reader recurses once per array or map level.
    if (!cborNestingWithin(begin, size)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    try {
        return nlohmann::json::from_cbor(begin, begin + size, true, false);
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace curalis::platform
