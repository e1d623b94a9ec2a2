// CBOR from another process or a file: decoding that never throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace curalis::platform {

// The value `size` bytes at `data` hold, or a discarded value when they are
// not one complete, well-formed CBOR item, or when its arrays and maps nest
// deeper than kMaxDataNesting (Nesting.h). nlohmann's reader throws for a
// container whose announced size exceeds what a vector can hold even when
// asked not to throw; that is a decode error here as well.
nlohmann::json decodeCbor(const void* data, std::size_t size);

}  // namespace curalis::platform
