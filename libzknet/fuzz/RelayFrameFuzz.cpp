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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client_link.h"
#include "connection.h"
#include "connection_config.h"
#include "event_handler.h"
#include "network.h"

namespace {

// The relay's side of the connection: the input, then the end of the stream.
// Everything the path writes back is taken whole.
class FedNetwork : public Network {
public:
    FedNetwork(const uint8_t* data, size_t size, size_t piece)
        : Network(RELAY, 1), data_(data), size_(size), piece_(piece)
    {
    }
    void SetSocket(int) override {}
    int Connect(const char*, const char*, int) override { return 0; }
    int Write(const unsigned char*, unsigned len, int) override { return static_cast<int>(len); }

protected:
    int ReadSome(unsigned char* buf, unsigned len, int) override
    {
        if (at_ == size_)
            return 0;
        size_t n = std::min({static_cast<size_t>(len), piece_, size_ - at_});
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t at_ = 0;
};

volatile unsigned g_sink;

void Touch(const char* data, int size)
{
    if (size < 0 || (size > 0 && data == nullptr))
        std::abort();
    unsigned sum = 0;
    for (int i = 0; i < size; ++i)
        sum += static_cast<unsigned char>(data[i]);
    g_sink = g_sink + sum;
}

void TouchText(const char* text, size_t capacity)
{
    size_t n = strnlen(text, capacity);
    if (n == capacity)
        std::abort();  // a member text the host would read past its end
    Touch(text, static_cast<int>(n));
}

void TouchMember(const _Member& m)
{
    TouchText(m.protocol_name, sizeof m.protocol_name);
    TouchText(m.phase_space_id, sizeof m.phase_space_id);
    TouchText(m.identifier_id, sizeof m.identifier_id);
    TouchText(m.behavior_type, sizeof m.behavior_type);
}

void OnRead(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char* data, int read_size, void*)
{
    Touch(data, read_size);
}

void OnSync(const _Member* list, int count, void*)
{
    if (count < 0 || (count > 0 && list == nullptr))
        std::abort();
    for (int i = 0; i < count; ++i)
        TouchMember(list[i]);
}

void OnIn(const _Member& member, void*) { TouchMember(member); }

void OnOut(unsigned, const char* identifier_id, ZKNet::DISCONNECT::TYPE, void*)
{
    if (identifier_id != nullptr)
        Touch(identifier_id, static_cast<int>(std::strlen(identifier_id)));
}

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
    events->RegisterReadCallback(OnRead, nullptr);
    events->RegisterPhaseSpaceSyncCallback(OnSync);
    events->RegisterPhaseSpaceInCallback(OnIn);
    events->RegisterPhaseSpaceOutCallback(OnOut);
    // A joined client that is already gone: the path runs as when joined,
    // and nothing reaches a client object.
    auto link = std::make_shared<ClientLink>(nullptr);
    link->join_state = ClientLink::kJoined;

    auto network = std::make_shared<FedNetwork>(data + 1, size - 1, kPieces[(setup >> 1) & 7]);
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
