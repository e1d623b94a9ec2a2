// libFuzzer target: what the relay sends on a joined path. The bytes are the
// stream as it comes off the connection; the path reads it message by
// message (Network::ReadData: fixed header, remaining length, body) and
// hands each to its handlers (Connection::HandleMessage: data with
// reassembly per sender and node, keep-alive, member events with the
// answers they queue), exactly as the read thread does, until the stream
// ends or a handler refuses a message.
//
// The first byte is the set-up: bit 0 the protocol version (1 or 2), bits
// 1-3 how many bytes each read gives at most (a stream arrives in pieces),
// bits 4-5 the reassembly buffer size. Every callback reads all it is handed,
// so a delivery past its bytes or a member text without its end is found.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "PathFuzz.h"
#include "client_link.h"
#include "connection.h"
#include "connection_config.h"
#include "event_handler.h"

namespace {

constexpr size_t kPieces[] = {1, 2, 3, 7, 64, 512, 4096, 1 << 20};
// The library's default first; the small ones make each run cheap.
constexpr uint32_t kBufferSizes[] = {0x80000, 1024, 4096, 65536};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    auto config = std::make_shared<ConnectionConfig>();
    config->protocol_version = (setup & 1) != 0 ? 1 : 2;
    config->phase_space_id = "fuzz";
    // Nothing is sent from the ring here; small buckets keep a run cheap.
    config->bucket_size = 2048;
    config->max_packet_size = kBufferSizes[(setup >> 4) & 3];

    auto events = std::make_shared<EventHandler>(1);
    events->RegisterReadCallback(path_fuzz::OnRead, nullptr);
    events->RegisterPhaseSpaceSyncCallback(path_fuzz::OnSync);
    events->RegisterPhaseSpaceInCallback(path_fuzz::OnIn);
    events->RegisterPhaseSpaceOutCallback(path_fuzz::OnOut);
    // A joined client that is already gone: the path runs as when joined,
    // and nothing reaches a client object.
    auto link = std::make_shared<ClientLink>(nullptr);
    link->join_state = ClientLink::kJoined;

    // One relay side for the whole run (see FedNetwork); a fresh path per input.
    static const auto network = std::make_shared<path_fuzz::FedNetwork>(RELAY);
    network->Feed(data + 1, size - 1, kPieces[(setup >> 1) & 7]);
    auto path = std::make_shared<Connection>(config, events, network, 1, link);

    FixedPacker header(2);
    ByteBuf buf(static_cast<int>(config->bucket_size.load()), Network::kMaxMessageSize);
    _ZKNetData record;
    for (;;) {
        buf.Clear();
        if (path->ReadData(buf, header, 1000) <= 0)
            break;
        if (!IsSuccess(path->HandleMessage(header, buf, record)))
            break;
    }
    return 0;
}
