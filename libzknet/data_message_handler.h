// DataMessageHandler: one path's handler of received data messages (audio 8,
// video 9, text 10, binary 11). Whole messages are delivered at once from
// the read buffer; fragmented ones are put together per sender and node
// number in a buffer of max_packet_size bytes and delivered in one or more
// pieces (orders 1, 2, ... then 0, or WHOLE when one delivery holds it all).
// It also takes the direct-path candidate message out of the stream and
// feeds received video to the quality manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "byte_buf.h"
#include "data_header_packer.h"
#include "fixed_packer.h"
#include "zknet_types.h"

class ClientLink;
class EventHandler;
class PhaseSpaceManager;
class QosManager;

// One delivery to the read callback; data belongs to the library.
struct _ZKNetData {
    uint8_t message_type = 0;
    uint8_t node_number = 0;
    uint32_t tag = 0;
    uint32_t total_size = 0;
    uint32_t read_size = 0;
    uint32_t order = 0;
    char* data = nullptr;
};

// The reassembly state of one sender's node.
struct _PacketData {
    bool in_progress = false;
    uint64_t touched = 0;  // when a piece last came (a count, for eviction)
    uint8_t message_type = 0;
    uint8_t node_number = 0;
    uint32_t tag = 0;
    uint32_t total_size = 0;
    uint32_t remaining = 0;
    uint32_t order_count = 0;
    std::shared_ptr<ByteBuf> buffer;
};

class DataMessageHandler {
public:
    DataMessageHandler(int max_packet_size, std::shared_ptr<EventHandler> events, unsigned long id);

    // The whole message lies in buf from index 0. 0 on success (the record's
    // data pointer is null when nothing was delivered); a negative code ends
    // the path.
    int Handler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    void SetQosManager(QosManager* qos) { qos_ = qos; }
    void SetProtocolVersion(uint8_t version) { protocol_version_ = version; }
    // The path's member table (candidate messages are taken only from the
    // one other member) and the client (candidates, the voice codec).
    void SetMembers(PhaseSpaceManager* members) { members_ = members; }
    void SetClientLink(std::shared_ptr<ClientLink> link) { link_ = std::move(link); }
    void ResetPacketBuffer();
    void Reset();
    // Drops the messages a member was sending: it left the phase space.
    void DropSender(uint32_t tag);
    // Messages being put together right now (any thread may ask).
    size_t PendingMessages() const { return pending_.load(); }

    // At most this many messages are put together at once (one sender's
    // node numbers alone could fill it); a first piece beyond it evicts the
    // message whose last piece came longest ago.
    static constexpr size_t kMaxPendingMessages = 256;

    static constexpr int kCodedFrameSize = 50;
    static constexpr int kMaxCodedLength = kCodedFrameSize - 12;
    static constexpr int kDecodedFrameSize = 320;

private:
    struct PackerDeleter {
        void operator()(ZKPSnet::DataHeaderPacker* p) const { ZKPSnet::DestroyDataHeaderPacker(p); }
    };
    using PackerPtr = std::unique_ptr<ZKPSnet::DataHeaderPacker, PackerDeleter>;

    PackerPtr UnpackData(FixedPacker& header, ByteBuf& buf, int& failure);
    bool P2PHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    int MessageHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    int WholeHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    int TextHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    int FragmentHandler(FixedPacker& header, ByteBuf& buf, _ZKNetData& record);
    void QosHandler(ZKPSnet::DataHeaderPacker& packer);
    void PacketDataToZKNetData(_PacketData& packet, _ZKNetData& record, bool last);
    void EvictIdlest();
    void CallbackRead(_ZKNetData& record);

    std::map<uint64_t, _PacketData> packets_;  // by sender tag << 8 | node
    uint64_t pieces_seen_ = 0;
    std::atomic<size_t> pending_{0};  // packets_.size(), for other threads
    ByteBuf delivery_;
    std::unique_ptr<char[]> text_;
    uint32_t max_packet_size_;
    std::shared_ptr<EventHandler> events_;
    QosManager* qos_ = nullptr;
    PhaseSpaceManager* members_ = nullptr;
    std::shared_ptr<ClientLink> link_;
    uint8_t protocol_version_ = 2;
    unsigned long id_;
};
