// libFuzzer target: what the peer of a direct path may send into the
// reassembly. On a direct path nothing stamps the sender: the peer writes
// whatever sender tag, node number, data size and piece order it likes. The
// input is a script of data messages, each built with the wire format and
// handed to a direct path's handling (Connection::HandleMessage) as its read
// thread would, until the script ends or the path refuses a message.
//
// The first byte is the set-up: bits 0-1 the reassembly buffer size, bit 2
// the protocol version (1 or 2). Then, per message, 8 bytes and a payload:
//   0     bits 0-1 type (audio, video, text, binary), bits 2-4 fragment type
//         (0-7: whole, first, middle, last and ones that do not exist)
//   1-2   sender tag, spread over the whole 32-bit range by a multiplier
//   3     node number
//   4-6   data size (24 bits)
//   7     payload length (0-255; fewer when the input ends)
// Checked besides the sanitizers' findings: a delivery is never empty and
// never larger than its message, and no more messages are put together at
// once than the path's limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "PathFuzz.h"
#include "client_link.h"
#include "connection.h"
#include "connection_config.h"
#include "data_header_packer.h"
#include "event_handler.h"
#include "text_packer.h"

namespace {

constexpr uint32_t kBufferSizes[] = {1024, 300, 4096, 0x80000};
constexpr uint8_t kTypes[] = {kAudio, kVideo, kText, kBinary};

struct PackerDeleter {
    void operator()(ZKPSnet::DataHeaderPacker* p) const { ZKPSnet::DestroyDataHeaderPacker(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    const uint8_t version = (setup & 4) != 0 ? 1 : 2;
    auto config = std::make_shared<ConnectionConfig>();
    config->protocol_version = version;
    config->bucket_size = 2048;
    config->max_packet_size = kBufferSizes[setup & 3];

    auto events = std::make_shared<EventHandler>(1);
    events->RegisterReadCallback(path_fuzz::OnRead, nullptr);
    auto link = std::make_shared<ClientLink>(nullptr);
    link->join_state = ClientLink::kJoined;
    static const auto network = std::make_shared<path_fuzz::FedNetwork>(P2P);
    auto path = std::make_shared<Connection>(config, events, network, 1, link);

    ByteBuf buf(64, Network::kMaxMessageSize);
    FixedPacker header(2);
    _ZKNetData record;
    size_t at = 1;
    while (at + 8 <= size) {
        const uint8_t* op = data + at;
        at += 8;
        const uint8_t type = kTypes[op[0] & 3];
        const uint8_t fragment = static_cast<uint8_t>((op[0] >> 2) & 7);
        const uint32_t tag = static_cast<uint32_t>(op[1] | op[2] << 8) * 65537u;
        const uint32_t data_size = static_cast<uint32_t>(op[4] | op[5] << 8 | op[6] << 16);
        const size_t payload = std::min<size_t>(op[7], size - at);
        const char* bytes = reinterpret_cast<const char*>(data + at);
        at += payload;

        std::unique_ptr<ZKPSnet::DataHeaderPacker, PackerDeleter> packer(
            ZKPSnet::CreateDataHeaderPackerFromType(version, type));
        packer->set_tag_number(tag);
        packer->set_node_number(static_cast<char>(op[3]));
        packer->set_fragment_type(static_cast<char>(fragment));
        buf.Clear();
        if (type == kText) {
            static_cast<ZKPSnet::TextPacker&>(*packer).set_text_message(std::string(bytes, payload).c_str());
            packer->Packing(buf);
        } else {
            packer->set_data_size(data_size);
            packer->add_remaining_length(static_cast<int>(payload));
            packer->Packing(buf);
            buf.WriteBytes(const_cast<char*>(bytes), static_cast<int>(payload));
        }
        if (!header.Unpack(buf))
            std::abort();  // the wire format's own header always parses
        const int result = path->HandleMessage(header, buf, record);
        if (path->PendingMessages() > DataMessageHandler::kMaxPendingMessages)
            std::abort();
        if (!IsSuccess(result))
            break;
    }
    return 0;
}
