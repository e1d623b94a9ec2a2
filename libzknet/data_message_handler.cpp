#include "data_message_handler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "binary_packer.h"
#include "client_link.h"
#include "event_handler.h"
#include "log.h"
#include "phase_space_manager.h"
#include "qos_manager.h"
#include "text_packer.h"
#include "video_packer.h"
#include "zknet_cl.h"

using namespace ZKPSnet;

namespace {

// The first bytes of a direct-path candidate message.
constexpr char kP2PInfoHeader[] = "p2pinfo";
constexpr int kP2PInfoHeaderLength = 7;
// A reassembly buffer starts this small and grows with the bytes that come.
constexpr int kFirstBufferSize = 16384;

int UnpackFailure(int type)
{
    switch (type) {
    case kAudio:
        return ZKNETCL_ERROR_AUDIO_PACKET_WRONG;
    case kVideo:
        return ZKNETCL_ERROR_VIDEO_PACKET_WRONG;
    case kText:
        return ZKNETCL_ERROR_TEXT_PACKET_WRONG;
    default:
        return ZKNETCL_ERROR_BINARY_PACKET_WRONG;
    }
}

}  // namespace

DataMessageHandler::DataMessageHandler(int max_packet_size, std::shared_ptr<EventHandler> events, unsigned long id)
    : delivery_(std::min(max_packet_size, kFirstBufferSize), max_packet_size),
      max_packet_size_(static_cast<uint32_t>(max_packet_size)),
      events_(std::move(events)),
      id_(id)
{
}

void DataMessageHandler::Reset()
{
    events_.reset();
    ResetPacketBuffer();
}

void DataMessageHandler::ResetPacketBuffer()
{
    packets_.clear();
    pending_.store(0);
}

int DataMessageHandler::Handler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    record = _ZKNetData{};
    try {
        switch (header.fragment_type()) {
        case kFragmentWhole: {
            if (P2PHandler(header, buf, record))
                return ZKNETCL_SUCCESS;
            int r = MessageHandler(header, buf, record);
            if (r != ZKNETCL_SUCCESS) {
                ZKLOG_E(id_, "Msg Handler error: %d.", r);
                record = _ZKNetData{};
                return r;
            }
            if (record.total_size == 0) {
                // Nothing to hand over: an empty message is passed by.
                ZKLOG_D(id_, "empty message of type %d from %u passed by", record.message_type, record.tag);
                record = _ZKNetData{};
                return ZKNETCL_SUCCESS;
            }
            record.order = ZKNet::ORDER::WHOLE;
            CallbackRead(record);
            return ZKNETCL_SUCCESS;
        }
        case kFragmentFirst:
        case kFragmentMiddle:
        case kFragmentLast: {
            const int r = FragmentHandler(header, buf, record);
            pending_.store(packets_.size());
            return r;
        }
        default:
            return ZKNETCL_ERROR_PACKET_WRONG;
        }
    } catch (const std::exception& e) {
        ZKLOG_E(id_, "Data handler error : %s", e.what());
        record = _ZKNetData{};
        pending_.store(packets_.size());
        return ZKNETCL_ERROR_PACKET_WRONG;
    }
}

// A whole binary message that starts with "p2pinfo" carries the peer's
// direct-path candidates: it is taken out of the stream and never delivered.
// It is passed on only while this path knows at most one other member and
// the sender is that member (or the message is unstamped); before the member
// list has come, the client checks the sender once it knows its peer.
bool DataMessageHandler::P2PHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    if (header.message_type() != kBinary)
        return false;
    BinaryPacker packer(protocol_version_);
    buf.ReaderIndex(0);
    if (!packer.Unpack(buf)) {
        ZKLOG_E(id_, "Failed, Unpack.");
        buf.Clear();
        record = _ZKNetData{};
        return true;
    }
    const int available = buf.ReadableBytes();
    const char* payload = buf.ReadableArray();
    if (available < kP2PInfoHeaderLength || std::memcmp(payload, kP2PInfoHeader, kP2PInfoHeaderLength) != 0)
        return false;
    uint32_t size = packer.data_size();
    if (size > static_cast<uint32_t>(available))
        size = static_cast<uint32_t>(available);
    uint32_t peer = 0;
    const uint32_t sender = header.tag_number();
    bool from_peer = false;
    if (members_ != nullptr) {
        if (members_->OnlyMember(peer))
            from_peer = sender == 0 || sender == peer;
        else
            from_peer = members_->Count() == 0;
    }
    // The text runs to its zero byte or to the end of the data.
    // (A data size below the seven bytes of "p2pinfo" leaves none either.)
    const char* text_at = payload + kP2PInfoHeaderLength;
    const size_t room = size > static_cast<uint32_t>(kP2PInfoHeaderLength) ? size - kP2PInfoHeaderLength : 0;
    const bool no_text = room == 0 || *text_at == '\0';
    if (!from_peer) {
        ZKLOG_W(id_, "candidate message from %u ignored: not the one other member", sender);
    } else if (no_text) {
        ZKLOG_W(id_, "candidate message without a text from %u refused", sender);
    } else if (link_) {
        ZKLOG_D(id_, "candidate message from %u", sender);
        auto text = std::make_unique<std::vector<char>>(text_at, payload + size);
        link_->With([&](ZKNetCL& client) { client.SetP2pRemoteInfo(std::move(text), sender); });
    }
    buf.Clear();
    record = _ZKNetData{};
    return true;
}

int DataMessageHandler::MessageHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    switch (header.message_type()) {
    case kAudio:
    case kVideo:
    case kBinary:
        return WholeHandler(header, buf, record);
    case kText:
        return TextHandler(header, buf, record);
    default:
        ZKLOG_E(id_, "[DataMessageHandler] Unknown msg type: %d.", header.message_type());
        return ZKNETCL_ERROR;
    }
}

// The data header packer of the message's type, unpacked from the start of
// buf (reader index then at the first payload byte); null with failure set
// when there is none or it does not parse.
DataMessageHandler::PackerPtr DataMessageHandler::UnpackData(FixedPacker& header, ByteBuf& buf, int& failure)
{
    PackerPtr packer(CreateDataHeaderPackerFromType(protocol_version_, header.message_type()));
    failure = ZKNETCL_ERROR;
    if (!packer)
        return nullptr;
    buf.ReaderIndex(0);
    if (!packer->Unpack(buf)) {
        ZKLOG_E(id_, "Failed, Unpack.");
        failure = UnpackFailure(header.message_type());
        return nullptr;
    }
    return packer;
}

int DataMessageHandler::WholeHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    int failure;
    PackerPtr packer = UnpackData(header, buf, failure);
    if (!packer)
        return failure;
    const uint32_t size = packer->data_size();
    if (size > static_cast<uint32_t>(buf.ReadableBytes())) {
        // Never hand over bytes past the end of what was received.
        ZKLOG_E(id_, "data size %u beyond the %d bytes received", size, buf.ReadableBytes());
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    }
    record.message_type = header.message_type();
    record.node_number = packer->node_number();
    record.tag = header.tag_number();
    record.total_size = size;
    record.read_size = size;
    record.data = buf.ReadableArray();
    QosHandler(*packer);
    return ZKNETCL_SUCCESS;
}

int DataMessageHandler::TextHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    TextPacker packer(protocol_version_);
    buf.ReaderIndex(0);
    if (!packer.Unpack(buf)) {
        ZKLOG_E(id_, "Failed, Unpack.");
        return ZKNETCL_ERROR_TEXT_PACKET_WRONG;
    }
    const std::string& text = packer.text_message();
    text_ = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(text_.get(), text.data(), text.size());
    text_[text.size()] = '\0';
    record.message_type = kText;
    record.node_number = packer.node_number();
    record.tag = header.tag_number();
    record.total_size = static_cast<uint32_t>(text.size() + 1);
    record.read_size = record.total_size;
    record.data = text_.get();
    return ZKNETCL_SUCCESS;
}

// Pieces of a message (first, middle, last) are put together per sender and
// node number. The state of a message lives from its first piece to its last
// (or its failure); a member who leaves takes its messages along, and at
// most kMaxPendingMessages are held at once. A buffer grows with the bytes
// that came, up to max_packet_size; a fuller message goes out in pieces.
int DataMessageHandler::FragmentHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    int failure;
    PackerPtr packer = UnpackData(header, buf, failure);
    if (!packer)
        return failure == ZKNETCL_ERROR ? failure : ZKNETCL_ERROR_PACKET_WRONG;
    const uint8_t fragment = header.fragment_type();
    // Senders interleave their messages on the relay: a message is put
    // together per sender and node number.
    const uint64_t key = (static_cast<uint64_t>(header.tag_number()) << 8) | packer->node_number();
    auto it = packets_.find(key);

    if (fragment == kFragmentFirst) {
        // No sender announces nothing, nor more than the read callback's
        // int can carry (a host would see a negative total size).
        if (packer->data_size() == 0 || packer->data_size() > static_cast<uint32_t>(INT32_MAX)) {
            ZKLOG_E(id_, "fragmented message of %u bytes", packer->data_size());
            if (it != packets_.end())
                packets_.erase(it);
            return ZKNETCL_ERROR_CMD_PACKET_WRONG;
        }
        if (it == packets_.end()) {
            if (packets_.size() >= kMaxPendingMessages)
                EvictIdlest();
            it = packets_.emplace(key, _PacketData{}).first;
        } else if (it->second.in_progress) {
            ZKLOG_D(id_, "incomplete message of %u on node %d dropped for a new one", it->second.tag,
                    it->second.node_number);
        }
        _PacketData& state = it->second;
        state.in_progress = true;
        state.message_type = header.message_type();
        state.node_number = packer->node_number();
        state.tag = header.tag_number();
        state.total_size = packer->data_size();
        state.remaining = packer->data_size();
        state.order_count = 0;
        const int limit = static_cast<int>(std::min(state.total_size, max_packet_size_));
        state.buffer = std::make_shared<ByteBuf>(std::min(limit, kFirstBufferSize), limit);
        QosHandler(*packer);
    } else if (it == packets_.end() || it->second.message_type != header.message_type()) {
        ZKLOG_D(id_, "[debug] *drop headless packet, fragment_type : %d, message_type : %d*", fragment,
                header.message_type());
        if (it != packets_.end())
            packets_.erase(it);
        return ZKNETCL_SUCCESS;
    }
    _PacketData& state = it->second;
    state.touched = ++pieces_seen_;

    const char* payload = buf.ReadableArray();
    uint32_t n = static_cast<uint32_t>(buf.ReadableBytes());
    if (n > state.remaining) {
        ZKLOG_E(id_, "fragment of %u bytes beyond the %u still expected", n, state.remaining);
        packets_.erase(it);
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    }
    state.remaining -= n;
    while (n > 0) {
        uint32_t room = static_cast<uint32_t>(state.buffer->MaxWritableBytes());
        if (n > room) {
            state.buffer->WriteBytes(const_cast<char*>(payload), static_cast<int>(room));
            payload += room;
            n -= room;
            PacketDataToZKNetData(state, record, false);
            state.buffer->Clear();
        } else {
            state.buffer->WriteBytes(const_cast<char*>(payload), static_cast<int>(n));
            n = 0;
        }
    }
    if (fragment != kFragmentLast)
        return ZKNETCL_SUCCESS;

    PacketDataToZKNetData(state, record, true);
    const uint32_t missing = state.remaining;
    // The message is done (or failed): its state and buffer go.
    packets_.erase(it);
    if (missing != 0) {
        ZKLOG_E(id_, "last fragment with %u bytes missing", missing);
        return ZKNETCL_ERROR_CMD_PACKET_WRONG;
    }
    return ZKNETCL_SUCCESS;
}

void DataMessageHandler::EvictIdlest()
{
    auto idlest = std::min_element(packets_.begin(), packets_.end(), [](const auto& x, const auto& y) {
        return x.second.touched < y.second.touched;
    });
    if (idlest == packets_.end())
        return;
    ZKLOG_W(id_, "%zu messages being put together: the one of %u on node %d, idle longest, is dropped",
            packets_.size(), idlest->second.tag, idlest->second.node_number);
    packets_.erase(idlest);
}

void DataMessageHandler::DropSender(uint32_t tag)
{
    const uint64_t first = static_cast<uint64_t>(tag) << 8;
    packets_.erase(packets_.lower_bound(first), packets_.lower_bound(first + 256));
    pending_.store(packets_.size());
}

void DataMessageHandler::QosHandler(DataHeaderPacker& packer)
{
    if (qos_ == nullptr || packer.message_type() != kVideo)
        return;
    auto& video = static_cast<VideoPacker&>(packer);
    qos_->AddQosData(0, static_cast<ZKNet::QOS::LEVEL>(video.qos_level()), video.timestamp());
}

void DataMessageHandler::PacketDataToZKNetData(_PacketData& packet, _ZKNetData& record, bool last)
{
    const int length = packet.buffer->ReadableBytes();
    if (length <= 0)
        return;  // a delivery of nothing is never made
    delivery_.Clear();
    delivery_.WriteBytes(packet.buffer->ReadableArray(), length);
    ++packet.order_count;
    record.message_type = packet.message_type;
    record.node_number = packet.node_number;
    record.tag = packet.tag;
    record.total_size = packet.total_size;
    record.read_size = static_cast<uint32_t>(length);
    record.order = packet.order_count;
    if (last)
        record.order = packet.order_count == 1 ? static_cast<uint32_t>(ZKNet::ORDER::WHOLE)
                                               : static_cast<uint32_t>(ZKNet::ORDER::LAST);
    record.data = delivery_.Array();
    CallbackRead(record);
}

void DataMessageHandler::CallbackRead(_ZKNetData& record)
{
    if (!events_)
        return;
    bool decode = false;
    // Audio is decoded only with a codec loaded: a client whose plug-in could
    // not be loaded gets the audio as it came (it travels uncoded then).
    if (record.message_type == kAudio && record.order == static_cast<uint32_t>(ZKNet::ORDER::WHOLE) && link_ &&
        link_->VoiceCodec())
        link_->With([&](ZKNetCL& client) { decode = client.GetEnableAudioCodec(); });
    if (!decode) {
        events_->CallbackRead(static_cast<ZKNet::ORDER::TYPE>(record.order),
                              static_cast<ZKNet::MESSAGE::TYPE>(record.message_type), record.tag,
                              static_cast<char>(record.node_number), static_cast<int>(record.total_size), record.data,
                              static_cast<int>(record.read_size));
        text_.reset();
        return;
    }
    // Coded frames of 50 bytes: a 64-bit field, the coded length, the coded
    // bytes. Each is decoded and delivered as a record of 332 bytes.
    const uint32_t frames = record.total_size / kCodedFrameSize;
    for (uint32_t i = 0; i < frames; ++i) {
        char* frame = record.data + i * kCodedFrameSize;
        uint32_t coded = 0;
        std::memcpy(&coded, frame + 8, sizeof(coded));
        char decoded[kDecodedFrameSize] = {0};
        int decoded_length = 0;
        bool ok = coded <= static_cast<uint32_t>(kMaxCodedLength);
        if (ok)
            link_->With([&](ZKNetCL& client) {
                ok = client.DecodeData(record.tag, frame + 12, static_cast<int>(coded), decoded, &decoded_length);
            });
        if (!ok || decoded_length < 0 || decoded_length > kDecodedFrameSize) {
            ZKLOG_W(id_, "Failed, Decode. Try to get normal data.");
            continue;
        }
        char out[8 + 4 + kDecodedFrameSize] = {0};
        std::memcpy(out, frame, 8);
        uint32_t length = static_cast<uint32_t>(decoded_length);
        std::memcpy(out + 8, &length, sizeof(length));
        std::memcpy(out + 12, decoded, static_cast<size_t>(decoded_length));
        events_->CallbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::AUDIO, record.tag,
                              static_cast<char>(record.node_number), static_cast<int>(sizeof(out)), out,
                              decoded_length);
    }
}
