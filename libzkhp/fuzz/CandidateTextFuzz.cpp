// Feeds arbitrary bytes to the candidate-text parser as a peer's text of
// known length, then writes the set back out.
#include "utils/candidates.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buffer(data, data + size);
    libzkhp::Candidates peer(buffer.data(), buffer.size());
    (void)peer.ArrayLen();
    return 0;
}
