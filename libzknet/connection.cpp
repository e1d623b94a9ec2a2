#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>

#include "audio_packer.h"
#include "binary_packer.h"
#include "client_link.h"
#include "disconnect_packer.h"
#include "error_controller.h"
#include "event_handler.h"
#include "json_text.h"
#include "log.h"
#include "phase_space_qos_event_packer.h"
#include "ping_request_packer.h"
#include "ping_response_packer.h"
#include "text_packer.h"
#include "video_packer.h"
#include "zk_voice_net.h"

using namespace ZKPSnet;

namespace {

using Clock = std::chrono::steady_clock;

unsigned ThreadNumber(const std::thread::id& id) { return static_cast<unsigned>(std::hash<std::thread::id>{}(id)); }

struct PackerDeleter {
    void operator()(DataHeaderPacker* p) const { DestroyDataHeaderPacker(p); }
};

// The step a keep-alive failure reports: the kind of the last message read.
ZKNet::STEP::TYPE StepOf(int message_type)
{
    switch (message_type) {
    case kAudio:
        return ZKNet::STEP::AUDIO;
    case kVideo:
        return ZKNet::STEP::VIDEO;
    case kText:
        return ZKNet::STEP::TEXT;
    case kBinary:
        return ZKNet::STEP::BINARY;
    default:
        return ZKNet::STEP::NONE;
    }
}

// The path whose write / read thread this is, if any.
thread_local const Connection* t_writing_for = nullptr;
thread_local const Connection* t_reading_for = nullptr;

// Joins a path thread, or lets it go when it is the calling thread itself
// (a path released or stopped on its own thread must not wait for itself):
// to the client, which joins it once it is done, or alone without one.
void JoinOrRelease(std::shared_ptr<PathThread>& thread, const std::shared_ptr<ClientLink>& link)
{
    if (thread && thread->thread.joinable()) {
        if (thread->thread.get_id() != std::this_thread::get_id())
            thread->thread.join();
        else if (link)
            link->LeaveThread(thread);
        else
            thread->thread.detach();
    }
    thread.reset();
}

// Starts a path thread on body; the thread gives up its reference to the
// path before it says it is done.
std::shared_ptr<PathThread> StartPathThread(std::shared_ptr<Connection> self, void (Connection::*body)())
{
    auto started = std::make_shared<PathThread>();
    started->thread = std::thread([self, body, done = started]() mutable {
        ((*self).*body)();
        self.reset();
        done->done.store(true);
    });
    return started;
}

}  // namespace

bool IsDataMessage(int type) { return type >= kAudio && type <= kBinary; }

bool IsSuccess(int result)
{
    switch (result) {
    case ZKNETCL_SUCCESS:
    case ZKNETCL_SUCCESS_JOIN:
    case ZKNETCL_SUCCESS_PHASE_SPACE_IN:
    case ZKNETCL_SUCCESS_PHASE_SPACE_OUT:
    case ZKNETCL_SUCCESS_PHASE_SPACE_SYNC:
    case ZKNETCL_SUCCESS_PHASE_SPACE_QOS:
        return true;
    default:
        return false;
    }
}

const char* EventToString(int result)
{
    switch (result) {
    case ZKNETCL_SUCCESS:
        return "ZKNETCL_SUCCESS";
    case ZKNETCL_SUCCESS_JOIN:
        return "ZKNETCL_SUCCESS_JOIN";
    case ZKNETCL_SUCCESS_PHASE_SPACE_IN:
        return "ZKNETCL_SUCCESS_PHASE_SPACE_IN";
    case ZKNETCL_SUCCESS_PHASE_SPACE_OUT:
        return "ZKNETCL_SUCCESS_PHASE_SPACE_OUT";
    case ZKNETCL_SUCCESS_PHASE_SPACE_SYNC:
        return "ZKNETCL_SUCCESS_PHASE_SPACE_SYNC";
    case ZKNETCL_SUCCESS_PHASE_SPACE_QOS:
        return "ZKNETCL_SUCCESS_PHASE_SPACE_QOS";
    default:
        return "Unknown";
    }
}

int ErrorNumber() { return errno; }

Connection::Connection(std::shared_ptr<ConnectionConfig> config, std::shared_ptr<EventHandler> events,
                       std::shared_ptr<Network> network, unsigned long id, std::shared_ptr<ClientLink> link)
    : config_(std::move(config)),
      events_(std::move(events)),
      type_(network->NetworkType()),
      members_(id),
      qos_(id),
      event_handler_(members_, *events_, id),
      data_handler_(static_cast<int>(config_->max_packet_size.load()), events_, id),
      network_(std::move(network)),
      bucket_size_(config_->bucket_size.load()),
      ring_(bucket_size_),
      ping_req_(FixedPacker::LeastPacketSize(), FixedPacker::PacketSize()),
      ping_resp_(FixedPacker::LeastPacketSize(), FixedPacker::PacketSize()),
      thiz_(id),
      link_(std::move(link))
{
    members_.SetPhaseSpaceId(config_->phase_space_id.c_str());
    data_handler_.SetQosManager(&qos_);
    data_handler_.SetMembers(&members_);
    data_handler_.SetClientLink(link_);
    data_handler_.SetProtocolVersion(static_cast<uint8_t>(config_->protocol_version.load()));
    // A member who leaves takes along what was kept for it: its messages
    // being put together, its voice decoder and echo canceller.
    event_handler_.SetMemberLeft([this](uint32_t tag) {
        data_handler_.DropSender(tag);
        if (std::shared_ptr<ZKVoiceNet> codec = VoiceCodec())
            codec->ForgetMember(tag);
    });
    PingRequestPacker(2).Packing(ping_req_);
    PingResponsePacker(2).Packing(ping_resp_);
    ZKLOG_I(thiz_, "Created Connection(%p)", static_cast<void*>(this));
}

Connection::~Connection()
{
    ZKLOG_I(thiz_, "Destroy %s Connection(%p)", TypeToStr(type_), static_cast<void*>(this));
    data_handler_.Reset();
    Stop(ZKNet::DISJOIN::FLUSH_TIMEOUT, 3000, false);
    bool locked = thread_lock_.try_lock();
    if (!locked)
        ZKLOG_D(thiz_, "[%p] busy thread_lock_", static_cast<void*>(this));
    else
        thread_lock_.unlock();
    ring_.Unusable();
    JoinWorkThread();
}

int Connection::Start()
{
    ring_.Reset();
    // With the client's voice codec on, a full ring drops packets, as on
    // the path where coding was switched on.
    if (VoiceCodec())
        ring_.SetClear(true);
    network_->SetTimeout(static_cast<int>(config_->write_timeout_ms.load()),
                         static_cast<int>(config_->read_timeout_ms.load()));
    // What the path holds in the kernel stays short, so what a stop has to
    // wait for does too.
    network_->BoundUnsent(kUnsentBound);
    ring_bytes_.store(0);
    data_handler_.ResetPacketBuffer();
    JoinWorkThread();
    {
        std::lock_guard<std::mutex> stop(stop_mutex_);
        stop_state_ = kRunning;
    }
    std::lock_guard<std::mutex> lock(thread_lock_);
    disconnect_wanted_.store(false);
    disconnect_written_.store(false);
    flushed_.store(false);
    end_reported_.store(false);
    peer_ended_.store(false);
    read_on_until_.store(Clock::time_point{});
    transport_owner_.store(kStopper);
    left_to_reader_.store(false);
    write_ended_.store(false);
    write_running_.store(true);
    read_running_.store(true);
    std::shared_ptr<Connection> self = shared_from_this();
    write_thread_ = StartPathThread(self, &Connection::WriteHandler);
    read_thread_ = StartPathThread(self, &Connection::ReadHandler);
    return 0;
}

bool Connection::IsAlive() { return read_running_.load() && write_running_.load(); }

bool Connection::IsStopping()
{
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_state_ == kStopping;
}

bool Connection::ReadsOn()
{
    const Clock::time_point until = read_on_until_.load();
    return type_ == P2P && until != Clock::time_point{} && Clock::now() < until && read_running_.load() &&
           write_ended_.load();
}

void Connection::ReadOnUntil(Clock::time_point until)
{
    Clock::time_point unset{};
    read_on_until_.compare_exchange_strong(unset, until);
}

unsigned long Connection::ClientOfThisThread()
{
    if (t_reading_for != nullptr)
        return t_reading_for->thiz_;
    return t_writing_for != nullptr ? t_writing_for->thiz_ : 0;
}

bool Connection::IsDisjoinOrIng() { return !link_ || link_->IsDisjoinOrIng(); }

void Connection::SetTimeout(int write_timeout_ms, int read_timeout_ms)
{
    config_->write_timeout_ms.store(static_cast<uint32_t>(write_timeout_ms));
    config_->read_timeout_ms.store(static_cast<uint32_t>(read_timeout_ms));
    network_->SetTimeout(write_timeout_ms, read_timeout_ms);
}

void Connection::TryStopReadHandler()
{
    read_running_.store(false);
    ZKLOG_I(thiz_, "TryStopReadHandler, disable flag %s Read-handler.", TypeToStr(type_));
}

void Connection::TryStopWriteHandler()
{
    write_running_.store(false);
    ZKLOG_I(thiz_, "TryStopWriteHandler, disabled flag %s Write-handler.", TypeToStr(type_));
}

void Connection::PushControl(const char* data, size_t len, ControlKind kind)
{
    switch (control_.push(data, len, kind)) {
    case SafeQueue<char>::kQueued:
        // The write thread may be waiting on the ring: control packets go first.
        ring_.SetTimeWaitting();
        break;
    case SafeQueue<char>::kRefused: {
        // A peer that sends events faster than it takes their answers.
        const uint64_t n = refused_answers_.fetch_add(1) + 1;
        if ((n & (n - 1)) == 0)
            ZKLOG_W(thiz_, "%s: %zu answers wait for the write thread, %llu refused", TypeToStr(type_),
                    SafeQueue<char>::kMaxAnswers, static_cast<unsigned long long>(n));
        break;
    }
    default:  // one of its kind waits already
        break;
    }
}

// ---- write thread -------------------------------------------------------------------

void Connection::WriteHandler()
{
    t_writing_for = this;
    try {
        ZKLOG_I(thiz_, "Start, Write-handler.");
        std::vector<_Bucket> buckets(ring_.Capacity());
        std::vector<std::unique_ptr<char[]>> storage;
        for (_Bucket& b : buckets) {
            storage.push_back(std::make_unique<char[]>(bucket_size_));
            b.data = storage.back().get();
        }
        write_loop_running_.store(true);
        bool flush_started = false;
        bool found_empty = false;  // a flush with a time-out found the ring empty once
        bool stopped = false;  // the loop ended as the stop asked, not on a failure
        // A write not taken whole has cut the stream (the session refuses
        // every later write): the path ends there, with one WRITE exception,
        // and nothing after it is written, neither the rest of the batch nor
        // a control packet.
        auto failed = [this](int result, char* data, int length) {
            if (IsDisjoinOrIng())
                return false;
            ErrCtrl::GetInstance()->SetError(ZKNET_ERR_SOCKET_WRITE);
            ring_.Unusable();
            ExceptionCallbackHandler(ZKNet::COMMAND::WRITE, ZKNet::STEP::NONE, result, data, length);
            return true;
        };
        bool cut = false;
        for (;;) {
            // Control packets first, but a few at a time: the ring gets its
            // turn however fast the peer makes new ones.
            for (int written = 0; written < kControlPerTurn && !cut; ++written) {
                auto block = control_.pop();
                if (!block)
                    break;
                int size = static_cast<int>(block->size());
                int r = network_->Write(reinterpret_cast<const unsigned char*>(block->data()),
                                        static_cast<unsigned>(size), kControlWriteTimeoutMs);
                cut = r != size && failed(r, nullptr, 0);
            }
            if (cut)
                break;
            // More waiting: the ring's turn must not sleep when it is empty.
            if (write_running_.load() && !control_.empty())
                ring_.SetTimeWaitting();
            int n = ring_.ReadBucket(buckets);
            if (n == MagicRingBuffer::kUnusable) {
                ZKLOG_I(thiz_, "stopped ring_buffer");
                break;
            }
            if (write_running_.load()) {
                if (n == MagicRingBuffer::kReadTimeout)
                    continue;
            } else {
                int type = stop_type_.load();
                if (type == ZKNet::DISJOIN::FLUSH) {
                    // The stop's own wake-up ends the first wait at once:
                    // the flush ends only when a whole wait finds nothing.
                    if (n == MagicRingBuffer::kReadTimeout) {
                        if (flush_started) {
                            stopped = true;
                            break;
                        }
                        flush_started = true;
                        continue;
                    }
                } else if (type == ZKNet::DISJOIN::FLUSH_TIMEOUT) {
                    // The clock runs from the stop's beginning. As with a
                    // flush, only the second wait that finds nothing ends
                    // it: the first may be the stop's own wake-up, which
                    // can come after a batch, and a writer that the batch's
                    // read let into the ring still gets its turn.
                    const bool empty = n == MagicRingBuffer::kReadTimeout;
                    if (flush_started) {
                        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - stop_started_.load())
                                           .count();
                        if ((empty && found_empty) || elapsed > stop_timeout_.load()) {
                            stopped = true;
                            break;
                        }
                    }
                    flush_started = true;
                    if (empty) {
                        found_empty = true;
                        continue;
                    }
                } else {
                    stopped = true;
                    break;
                }
            }
            for (int i = 0; i < n; ++i) {
                _Bucket& b = buckets[static_cast<size_t>(i)];
                if (b.size == 0)
                    continue;
                ring_bytes_.fetch_sub(b.size);
                if (cut || DropsRest())
                    continue;
                // The bucket's time-out is in ms, 0 meaning no limit.
                int r = network_->Write(reinterpret_cast<const unsigned char*>(b.data), b.size,
                                        static_cast<int>(b.timeout));
                cut = r != static_cast<int>(b.size) && failed(r, b.data, static_cast<int>(b.size));
            }
            if (cut)
                break;
        }
        write_loop_running_.store(false);
        // DISCONNECT goes out last, after everything the stop let through,
        // and without a time limit of its own: the stop watches that the
        // relay takes bytes and ends the transport when it takes none.
        if (stopped && disconnect_wanted_.exchange(false)) {
            ZKLOG_I(thiz_, "Send DisconnectPacket");
            disconnect_written_.store(SendDisconnectPacket(0));
        }
        flushed_.store(stopped);
        // A direct path's write side fails when the peer has gone (it left,
        // or went back to the relay path and closed): what the peer sent
        // before may still wait unread in the socket while this host is slow
        // in a read callback. The read thread reads on to the peer's end,
        // within a flush's ceiling, and lookups pass over the path
        // meanwhile (ReadsOn); then a lookup takes it out.
        if (!stopped && type_ == P2P && read_running_.load())
            ReadOnUntil(Clock::now() + std::chrono::milliseconds(StopCeilingMs(ZKNet::DISJOIN::FLUSH, 0)));
    } catch (const std::exception& e) {
        ZKLOG_E(thiz_, "Write-handler error: %s", e.what());
        ring_.Unusable();
    }
    write_loop_running_.store(false);
    write_running_.store(false);
    write_ended_.store(true);
    EndOfThread();
    ZKLOG_I(thiz_, "End, %s Write-handler.", TypeToStr(type_));
}

// A stop that began while the write thread held a batch: an immediate stop
// drops the rest of it; a flush with a time-out once the time-out has passed
// (with 0 the first batch still goes whole, as the loop lets it); a flush
// sends it all.
bool Connection::DropsRest() const
{
    if (write_running_.load())
        return false;
    switch (stop_type_.load()) {
    case ZKNet::DISJOIN::FLUSH:
        return false;
    case ZKNet::DISJOIN::FLUSH_TIMEOUT: {
        const int timeout_ms = stop_timeout_.load();
        return timeout_ms >= 1 && Clock::now() - stop_started_.load() > std::chrono::milliseconds(timeout_ms);
    }
    default:
        return true;
    }
}

// The first of the relay path's threads to end calls the host back. The
// other one does not wait for that call: the callback may stop the path
// (a flush joins the write thread), or rejoin (which joins both threads).
void Connection::EndOfThread()
{
    if (type_ == RELAY && !disconnect_called_.exchange(true))
        events_->CallbackDisconnect();
}

// ---- read thread ----------------------------------------------------------------------

void Connection::ReadHandler()
{
    t_reading_for = this;
    try {
        ZKLOG_I(thiz_, "Start, Read-handler.");
        FixedPacker header(2);
        ByteBuf buf(static_cast<int>(bucket_size_), Network::kMaxMessageSize);
        _ZKNetData record;
        uint32_t idle = 0;
        int last_type = 0;
        const uint32_t interval = config_->keepalive_interval_ms.load();
        while (read_running_.load()) {
            // Reading on after the write side ended: never past its ceiling.
            int wait = static_cast<int>(interval);
            const Clock::time_point until = read_on_until_.load();
            if (until != Clock::time_point{}) {
                const long long left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                if (left <= 0) {
                    ZKLOG_W(thiz_, "%s Read-handler: the peer's end did not come within the reading's ceiling",
                            TypeToStr(type_));
                    break;
                }
                wait = static_cast<int>(std::min<long long>(wait, left));
            }
            if (reset_buffer_.exchange(false))
                data_handler_.ResetPacketBuffer();
            buf.Clear();
            int r = network_->ReadData(buf, header, wait);
            if (r > 0) {
                const int type = header.message_type();
                last_type = type;
                if (type == kPingResp || type == kPingReq)
                    idle = 0;
                const int result = HandleMessage(header, buf, record);
                if (IsSuccess(result) || IsDisjoinOrIng())
                    continue;
                ErrCtrl::GetInstance()->SetError(ZKNET_ERR_INVALID_DATA);
                ZKLOG_E(thiz_, "Msg handler Error: %d.", result);
                ExceptionCallbackHandler(ZKNet::COMMAND::READ, ZKNet::STEP::NONE, result, buf.Array(), buf.Length());
                break;
            }
            if (r == Network::kTimeout) {
                idle += interval;
                if (idle > config_->read_timeout_ms.load()) {
                    if (type_ == RELAY)
                        ErrCtrl::GetInstance()->SetError(ZKNET_ERR_NO_RESPONSE);
                    ZKLOG_W(thiz_, "[%s ReadHandler] The time limit has been exceeded.", TypeToStr(type_));
                    ExceptionCallbackHandler(ZKNet::COMMAND::READ, StepOf(last_type), ErrorNumber(), buf.Array(),
                                             buf.Length());
                    break;
                }
                PushControl(ping_req_.Array(), static_cast<size_t>(ping_req_.Length()),
                            ControlKind::kKeepAliveRequest);
                continue;
            }
            // The connection failed or ended. While the client leaves this is
            // expected and ends the thread quietly.
            if (r == 0)
                peer_ended_.store(true);
            if (IsDisjoinOrIng())
                break;
            ErrCtrl::GetInstance()->SetError(ZKNET_ERR_SOCKET_READ);
            ZKLOG_E(thiz_, "socket read failed (ret:%d)", r);
            ZKLOG_E(thiz_, "[%s ReadHandler] Failed, recv data, result: %d.", TypeToStr(type_), r);
            ExceptionCallbackHandler(ZKNet::COMMAND::READ, ZKNet::STEP::NONE, ErrorNumber(), buf.Array(), buf.Length());
            break;
        }
    } catch (const std::exception& e) {
        ZKLOG_E(thiz_, "Read-handler error: %s", e.what());
    }
    // A stop that left the transport to this thread is done with it only now.
    if (transport_owner_.exchange(kReaderEnded) == kLeftToReader)
        network_->Disconnect();
    read_running_.store(false);
    EndOfThread();
    ZKLOG_I(thiz_, "End, %s Read-handler.", TypeToStr(type_));
}

int Connection::HandleMessage(FixedPacker& header, ByteBuf& buf, _ZKNetData& record)
{
    const int type = header.message_type();
    if (IsDataMessage(type)) {
        const int result = data_handler_.Handler(header, buf, record);
        if (result == ZKNETCL_SUCCESS && record.data == nullptr)
            return result;
        if (result == ZKNETCL_SUCCESS)
            record = _ZKNetData{};
        ZKNet::QOS::LEVEL level;
        if (type == kVideo && qos_.GetLevel(0, level)) {
            // Through the control queue: the read thread never waits for
            // room in the ring.
            PhaseSpaceQosEventPacker qos(2);
            qos.SetInstantTag(config_->instant_tag.load());
            qos.SetQosLevel(static_cast<uint8_t>(level));
            ByteBuf packet(16, 64);
            qos.Packing(packet);
            PushControl(packet.Array(), static_cast<size_t>(packet.Length()), ControlKind::kQualityEvent);
        }
        return result;
    }
    if (type == kPingResp) {
        ZKLOG_D(thiz_, "Recv, PingResp. network_type: %d", type_);
        return ZKNETCL_SUCCESS;
    }
    if (type == kPingReq) {
        PushControl(ping_resp_.Array(), static_cast<size_t>(ping_resp_.Length()), ControlKind::kKeepAliveAnswer);
        ZKLOG_D(thiz_, "Recv, PingReq. network_type: %d", type_);
        return ZKNETCL_SUCCESS;
    }
    const int result = event_handler_.Handler(header, buf);
    ZKLOG_D(thiz_, "Recv, Event msg. (msg type : %d) (%s)\n", type, EventToString(result));
    if (IsSuccess(result) && buf.IsReadable())
        PushControl(buf.ReadableArray(), static_cast<size_t>(buf.ReadableBytes()), ControlKind::kAnswer);
    return result;
}

void Connection::ExceptionCallbackHandler(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error,
                                          void* data, int length)
{
    if (type_ != RELAY)
        return;
    // Either thread's failure ends the path: the host hears of the first
    // one; the other thread's later failure is the same end.
    if (end_reported_.exchange(true))
        ZKLOG_I(thiz_, "%s failure %d after the path's end was reported",
                command == ZKNet::COMMAND::READ ? "read" : "write", error);
    else
        events_->CallbackException(command, step, error, data, length);
    if (command == ZKNet::COMMAND::READ)
        network_->Disconnect();
}

// ---- stopping ---------------------------------------------------------------------------

// Stops the path: the write thread sends what the stop type keeps (all of
// it for a flush), a relay path then sends DISCONNECT, and the transport is
// ended so that what was sent arrives. Two bounds hold every wait: the
// peer's progress (a wait gives up once the peer took nothing for the
// stop's limit, timeout_ms, 3000 ms when below 1) and the stop's ceiling
// (StopCeilingMs, from the stop's beginning), which a peer that keeps taking
// a little cannot move. At either the transport is shut down under a
// blocked write; what was not sent is lost. A second stop waits until the
// first is done, except on the thread of the first or on one of the path's
// own threads (the first may be waiting for them).
//
// A direct path flushed with read_to_peers_end (the client goes back to the
// relay path) keeps its read thread delivering what the peer still sends:
// once the write loop has sent everything, only the sending side is shut
// down, and the stop waits while the peer takes the bytes, then for the
// peer's end (the read thread reads it), at most kPeerEndWaitMs after
// everything was taken and nothing more moved either way, within the same
// two bounds. Not on the path's own threads: its read thread is then in a
// callback and cannot deliver, and the stop is a plain flush.
//
// A direct path whose peer ended it in order (the peer went back to the
// relay path, and this side has not heard of the third member yet, or not
// at all) is flushed by a stop with a time-out as a relay path is (the
// lookup that prunes it): the write loop sends what the ring holds, within
// that time-out, then only the sending side is shut down and the stop waits
// while the peer takes the bytes, within the same two bounds. A direct path
// that failed otherwise drops its ring as before.
int Connection::Stop(ZKNet::DISJOIN::TYPE type, int timeout_ms, bool no_disconnect_packet, bool read_to_peers_end)
{
    const bool on_writer = t_writing_for == this;
    const bool read_on = read_to_peers_end && type_ == P2P && type == ZKNet::DISJOIN::FLUSH && !on_writer &&
                         t_reading_for != this;
    const bool peer_ended = type_ == P2P && peer_ended_.load();
    const bool flushes = type == ZKNet::DISJOIN::FLUSH || type_ == RELAY ||
                         (peer_ended && type == ZKNet::DISJOIN::FLUSH_TIMEOUT);
    {
        std::unique_lock<std::mutex> lock(stop_mutex_);
        if (stop_state_ != kRunning) {
            if (stop_state_ == kStopping && stopper_ != std::this_thread::get_id() && !on_writer &&
                t_reading_for != this) {
                // The client leaves during a hand-over: what this side
                // wrote still goes out, but the wait for the peer's end,
                // to read what the peer sends, ends.
                if (!read_to_peers_end)
                    TryStopReadHandler();
                stop_done_.wait(lock, [this] { return stop_state_ == kStopped; });
            }
            int left = kLeftToReader;
            if (stop_state_ == kStopped && !read_to_peers_end &&
                transport_owner_.compare_exchange_strong(left, kStopper)) {
                // A hand-over left the transport to the read thread: the
                // client leaves (or the reading passed its ceiling), and
                // this stop ends the reading and closes the transport.
                lock.unlock();
                TryStopReadHandler();
                network_->Disconnect();
            }
            return 0;
        }
        // A direct path that read on after its write side ended is still
        // stopped in full once its read thread has ended too: its transport
        // is closed, which hands the socket back, and it is reported.
        if (!read_running_.load() && !write_running_.load() && read_on_until_.load() == Clock::time_point{})
            return 0;
        stop_state_ = kStopping;
        stopper_ = std::this_thread::get_id();
    }
    const Clock::time_point started = Clock::now();
    const int limit = timeout_ms < 1 ? 3000 : timeout_ms;
    const long long ceiling_ms = StopCeilingMs(type, limit);
    const Clock::time_point ceiling = started + std::chrono::milliseconds(ceiling_ms);
    stop_type_.store(type);
    stop_timeout_.store(timeout_ms);
    stop_started_.store(started);
    disconnect_wanted_.store(type_ == RELAY && !no_disconnect_packet);
    ZKLOG_I(thiz_, "Connection %s Stop [%p]", TypeToStr(type_), static_cast<void*>(this));
    ZKLOG_I(thiz_, "%s Stop type %d: gives up after %d ms without progress, at most %lld ms in all",
            TypeToStr(type_), static_cast<int>(type), limit, ceiling_ms);
    ring_.SetTimeWaitting();
    if (!read_on)
        TryStopReadHandler();
    TryStopWriteHandler();

    // The write loop sends what is queued (a flush) and DISCONNECT, and
    // ends; never from the write thread itself, whose loop cannot end
    // meanwhile.
    if (flushes && !on_writer)
        WriteLoopEnded(limit, ceiling);
    const bool ended = write_ended_.load();
    if (disconnect_wanted_.exchange(false)) {
        // The write thread had ended before (on a failure), or never will.
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ceiling - Clock::now()).count();
        if (!ended || left < 1) {
            ZKLOG_W(thiz_, "cannot send DisconnectPacket");
        } else {
            ZKLOG_I(thiz_, "Send DisconnectPacket");
            disconnect_written_.store(
                SendDisconnectPacket(static_cast<int>(std::min<long long>(kControlWriteTimeoutMs, left))));
        }
    }
    // The ring first: a writer still queueing gets -1 instead of having its
    // packets taken by a write thread whose transport is gone. Then the
    // transport, which also wakes a write blocked on a peer that stopped
    // reading. After a flush it ends so that the relay gets everything,
    // DISCONNECT last (a close with bytes in flight or unread resets them).
    ring_.Unusable();
    const bool everything_out =
        ended && flushed_.load() && (no_disconnect_packet || type_ != RELAY || disconnect_written_.load());
    // After the peer's end its read thread has read it: the stop waits only
    // while the peer takes what was sent.
    bool left_to_reader = false;
    if (everything_out && flushes)
        left_to_reader =
            network_->EndAfterSending(limit, type_ == RELAY ? kRelayEndWaitMs : read_on ? kPeerEndWaitMs : 0,
                                      ceiling, read_on || peer_ended ? &read_running_ : nullptr, read_on);
    else if (read_on && ended && read_running_.load())
        // The write side failed (the peer has gone) while the read thread
        // reads on to the peer's end: closed now, what the peer sent and
        // this host has not read yet would be lost.
        left_to_reader = true;
    else
        network_->Disconnect();
    if (left_to_reader) {
        // The hand-over returns: the read thread goes on delivering until
        // the peer's end, within this stop's ceiling, and closes the
        // transport then; when it has ended already, the stop closes it.
        ReadOnUntil(ceiling);
        int stopper = kStopper;
        if (transport_owner_.compare_exchange_strong(stopper, kLeftToReader))
            left_to_reader_.store(true);
        else
            network_->Disconnect();
    }

    if (type == ZKNet::DISJOIN::FLUSH && !on_writer) {
        // The write thread is taken out under the lock and joined after it
        // (see JoinWorkThread); a thread another caller took is waited for.
        std::unique_lock<std::mutex> lock(thread_lock_);
        std::shared_ptr<PathThread> write = std::move(write_thread_);
        const bool took = write != nullptr;
        joining_write_ = joining_write_ || took;
        lock.unlock();
        JoinTaken(write, true, type);
        lock.lock();
        if (took)
            joining_write_ = false;
        joined_.notify_all();
        if (t_reading_for != this)
            joined_.wait(lock, [this] { return !joining_write_; });
    }
    ZKLOG_D(thiz_, "End, Stop %s Connection", TypeToStr(type_));
    events_->CallbackConnectionState(type_ == P2P ? ZKNet::CONNECTION::DISCONNECTED_P2P
                                                  : ZKNet::CONNECTION::DISCONNECTED_RELAY);
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_state_ = kStopped;
    }
    stop_done_.notify_all();
    return 0;
}

// The ceiling of a stop of that type with that limit. An immediate stop
// drops what is queued: DISCONNECT and the end within the limit. A flush
// with a time-out sends until it has passed: the whole stop within it and
// kStopMarginMs. A flush sends everything: a base time (30 s) and what is
// queued when it begins at a low rate (8 KiB/s), the ring's packets and the
// write thread's batch and what the socket holds (up to
// kCountedSocketBytes); writes a host goes on queueing meanwhile (pieces of
// a message it was writing) add nothing.
long long Connection::StopCeilingMs(ZKNet::DISJOIN::TYPE type, int limit_ms)
{
    switch (type) {
    case ZKNet::DISJOIN::FLUSH: {
        const long long queued = std::max<int64_t>(0, ring_bytes_.load()) +
                                 std::min(network_->BytesQueued(), kCountedSocketBytes);
        const long long rate = std::max<uint32_t>(1, config_->flush_ceiling_rate.load());
        return config_->flush_ceiling_base_ms.load() + queued * 1000 / rate;
    }
    case ZKNet::DISJOIN::FLUSH_TIMEOUT:
        return static_cast<long long>(limit_ms) + kStopMarginMs;
    default:
        return limit_ms;
    }
}

// Waits for the write thread to end while the peer takes bytes, until the
// deadline: true once it ended; false (logged) when the peer took nothing
// for limit_ms or the deadline came first.
bool Connection::WriteLoopEnded(int limit_ms, Clock::time_point deadline)
{
    long long taken = network_->BytesTaken();
    Clock::time_point moved = Clock::now();
    while (!write_ended_.load()) {
        ZKLOG_D(thiz_, "waitting for stop WriteHandler loop");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const long long now_taken = network_->BytesTaken();
        const Clock::time_point now = Clock::now();
        if (now_taken > taken) {
            taken = now_taken;
            moved = now;
        } else if (now - moved >= std::chrono::milliseconds(limit_ms)) {
            if (write_ended_.load())
                return true;
            ZKLOG_W(thiz_, "%s Stop: the write loop did not end, nothing was taken for %d ms", TypeToStr(type_),
                    limit_ms);
            return false;
        }
        if (now >= deadline) {
            if (write_ended_.load())
                return true;
            ZKLOG_W(thiz_, "%s Stop: the write loop did not end before the stop's ceiling", TypeToStr(type_));
            return false;
        }
    }
    return true;
}

bool Connection::SendDisconnectPacket(int timeout_ms)
{
    if (type_ != RELAY)
        return false;
    try {
        DisconnectPacker packet(static_cast<uint8_t>(config_->protocol_version.load()));
        ByteBuf buf(FixedPacker::PacketSize(), FixedPacker::PacketSize());
        packet.Packing(buf);
        return network_->Write(reinterpret_cast<const unsigned char*>(buf.Array()),
                               static_cast<unsigned>(buf.Length()), timeout_ms) == buf.Length();
    } catch (const std::exception& e) {
        ZKLOG_E(thiz_, "DISCONNECT not packed: %s", e.what());
        return false;
    }
}

// The threads are taken out of their slots under thread_lock_ and joined
// after it is released: a thread joined here may be in a callback that
// stops this path, and a flushing stop takes the lock to join the write
// thread (holding the lock through the join, the two waited for each other
// for good). A caller that finds a thread taken by another one waits until
// that one has joined it, so that it never returns while a thread of the
// path runs; the path's own threads do not wait (the other caller may be
// joining them), they leave that thread to it.
void Connection::JoinWorkThread()
{
    std::unique_lock<std::mutex> lock(thread_lock_);
    write_running_.store(false);
    // On the path's own read thread (a lookup from its callback prunes it)
    // that thread is let go, not told to end: a stop told it already, or a
    // direct path's hand-over keeps it delivering until the peer's end.
    if (t_reading_for != this)
        read_running_.store(false);
    std::shared_ptr<PathThread> write = std::move(write_thread_);
    std::shared_ptr<PathThread> read = std::move(read_thread_);
    const bool took_write = write != nullptr;
    const bool took_read = read != nullptr;
    joining_write_ = joining_write_ || took_write;
    joining_read_ = joining_read_ || took_read;
    lock.unlock();
    JoinTaken(write, true, type_);
    // A flushing stop waits for the write thread only: it is let go before
    // the read thread is joined, which may be in a callback waiting for it.
    lock.lock();
    if (took_write)
        joining_write_ = false;
    joined_.notify_all();
    lock.unlock();
    JoinTaken(read, false, type_);
    lock.lock();
    if (took_read)
        joining_read_ = false;
    joined_.notify_all();
    if (t_writing_for != this && t_reading_for != this)
        joined_.wait(lock, [this] { return !joining_write_ && !joining_read_; });
}

// Joins a thread taken out of its slot (or lets it go when it is the
// calling thread itself), with its lines; thread_lock_ is not held.
void Connection::JoinTaken(std::shared_ptr<PathThread>& thread, bool writer, int type)
{
    if (!thread || !thread->thread.joinable())
        return;
    const unsigned tid = ThreadNumber(thread->thread.get_id());
    ZKLOG_D(thiz_, "join %s_thread tid:%u type:%d", writer ? "write" : "read", tid, type);
    JoinOrRelease(thread, link_);
    if (writer)
        ZKLOG_D(thiz_, "end join write_thread %u", tid);
    else
        ZKLOG_D(thiz_, "end join read_thread tid:%u type:%d", tid, type);
}

// ---- the write side ------------------------------------------------------------------------

int Connection::MagicWrite(const char* packet, int len, int timeout)
{
    int r = ring_.WriteBucket(packet, len, static_cast<unsigned>(timeout));
    if (r == MagicRingBuffer::kDropped)
        dropped_packets_.fetch_add(1);
    else if (r > 0)
        ring_bytes_.fetch_add(r);
    return r;
}

// Payload bytes that fit one bucket beside the message's headers: the six
// fixed header bytes and a remaining length of two bytes (buckets are at most
// 16391 bytes, so it never needs more).
int Connection::Cap(const DataHeaderPacker& packer) const
{
    return static_cast<int>(bucket_size_) - (packer.length() + 8);
}

int Connection::WriteData(int message_type, char node, bool use_record, const char* data, int len, bool dropable,
                          int, int timeout, const unsigned* tags, int ntags)
{
    if (IsDisjoinOrIng())
        return ZKNETCL_SUCCESS;
    std::unique_ptr<DataHeaderPacker, PackerDeleter> packer(
        CreateDataHeaderPackerFromType(static_cast<uint8_t>(config_->protocol_version.load()), message_type));
    if (!packer) {
        ZKLOG_E(thiz_, "Write failure, Attempted to write an invalid data type.");
        return ZKNETCL_ERROR;
    }
    if (len < 0 || (len > 0 && data == nullptr))
        return ZKNETCL_ERROR;
    bool ok = false;
    try {
        packer->set_node_number(node);
        packer->set_member_list(zknet::json::TargetListText(tags, ntags));
        switch (message_type) {
        case kAudio: {
            auto& audio = static_cast<AudioPacker&>(*packer);
            audio.set_use_record(use_record);
            audio.set_qos_level(static_cast<uint8_t>(qos_level_.load()));
            audio.set_dropable(dropable);
            if (!config_->enable_audio_codec.load()) {
                ok = WriteFragments(audio, data, len, timeout);
            } else if (VoiceCodec()) {
                ok = WriteEncodeData(audio, data, len, timeout);
            } else {
                ZKLOG_W(thiz_, "Failed, creete DLL ZKVoiceNet. disable codec.");
                ok = WriteFragments(audio, data, len, timeout);
            }
            break;
        }
        case kVideo: {
            auto& video = static_cast<VideoPacker&>(*packer);
            video.set_use_record(use_record);
            video.set_timestamp(qos_.GetTimestamp(0));
            video.set_qos_level(static_cast<uint8_t>(qos_level_.load()));
            video.set_dropable(dropable);
            ok = WriteFragments(video, data, len, timeout);
            break;
        }
        case kText:
            ok = WriteTextPieces(static_cast<TextPacker&>(*packer), data, len, timeout);
            break;
        case kBinary:
            ok = WriteFragments(*packer, data, len, timeout);
            break;
        default:
            ok = false;
            break;
        }
    } catch (const std::exception& e) {
        // A target list the header cannot carry, or a packet the buffer
        // refuses: the write fails in order.
        ZKLOG_E(thiz_, "Write failure: %s", e.what());
        ok = false;
    }
    return ok ? ZKNETCL_SUCCESS : ZKNETCL_ERROR;
}

bool Connection::WriteFragments(DataHeaderPacker& packer, const char* data, int len, int timeout)
{
    const int cap = Cap(packer);
    if (cap <= 0) {
        ZKLOG_E(thiz_, "Write failure, the target list leaves no room in a packet of %u bytes.", bucket_size_);
        return false;
    }
    packer.set_data_size(static_cast<uint32_t>(len));
    ByteBuf scratch(static_cast<int>(bucket_size_), static_cast<int>(bucket_size_));
    bool dropped = false;
    auto send = [&](uint8_t fragment, const char* piece, int size) {
        scratch.Clear();
        packer.set_tag_number(config_->instant_tag.load());
        packer.set_fragment_type(static_cast<char>(fragment));
        packer.add_remaining_length(size);
        packer.Packing(scratch);
        if (size > 0)
            scratch.WriteBytes(const_cast<char*>(piece), size);
        int r = MagicWrite(scratch.Array(), scratch.Length(), timeout);
        dropped = r == MagicRingBuffer::kDropped;
        return r != MagicRingBuffer::kUnusable;
    };
    if (len < cap)
        return send(kFragmentWhole, data, len);
    // Pieces 0..n: a first piece, middle pieces of cap bytes, and a last
    // piece with the rest (none when len is a multiple of cap: the empty
    // last piece still ends the message for the receiver).
    const int n = (len - cap) / cap + 1;
    const int last = (len - cap) % cap;
    for (int i = 0; i <= n; ++i) {
        uint8_t fragment = i == 0 ? kFragmentFirst : (i == n ? kFragmentLast : kFragmentMiddle);
        int size = i == n ? last : cap;
        if (!send(fragment, data + static_cast<size_t>(i) * static_cast<size_t>(cap), size))
            return false;
        // A piece dropped by a full ring in clearing mode: the rest would
        // reach the receiver with a hole in the message (which ends its
        // path), so the rest is dropped too; it counts as written.
        if (dropped)
            return true;
    }
    return true;
}

bool Connection::WriteTextPieces(TextPacker& packer, const char* data, int len, int timeout)
{
    const int cap = Cap(packer);
    if (cap <= 0) {
        ZKLOG_E(thiz_, "Write failure, the target list leaves no room in a packet of %u bytes.", bucket_size_);
        return false;
    }
    ByteBuf scratch(static_cast<int>(bucket_size_), static_cast<int>(bucket_size_));
    // Every piece of at most cap bytes is a whole text message of its own; a
    // text of a multiple of cap bytes ends with an empty one.
    int offset = 0;
    for (;;) {
        int size = len - offset < cap ? len - offset : cap;
        std::string piece(data != nullptr ? data + offset : "", static_cast<size_t>(size));
        scratch.Clear();
        packer.set_text_message(piece.c_str());
        packer.set_tag_number(config_->instant_tag.load());
        packer.set_fragment_type(static_cast<char>(kFragmentWhole));
        packer.Packing(scratch);
        if (MagicWrite(scratch.Array(), scratch.Length(), timeout) == MagicRingBuffer::kUnusable)
            return false;
        offset += size;
        if (size < cap)
            return true;
    }
}

std::shared_ptr<ZKVoiceNet> Connection::VoiceCodec() const
{
    return link_ ? link_->VoiceCodec() : nullptr;
}

// The codec writer: audio through the voice codec, 15 coded frames to a message.
bool Connection::WriteEncodeData(DataHeaderPacker& packer, const char* data, int len, int timeout)
{
    std::shared_ptr<ZKVoiceNet> codec = VoiceCodec();
    if (!codec) {
        ZKLOG_W(thiz_, "VoiceNet is not loaded. Can't use codec.");
        return false;
    }
    // A frame of another length is taken as 320 bytes: a shorter one is
    // filled up with silence, never read past its end.
    char frame[kAudioFrameSize] = {0};
    if (len != kAudioFrameSize)
        ZKLOG_W(thiz_, "AudioFrameSize is unknown: %d. convert to %d", len, kAudioFrameSize);
    if (data != nullptr && len > 0)
        std::memcpy(frame, data, static_cast<size_t>(std::min(len, kAudioFrameSize)));
    CODEC_RESULT_DATA_ result;
    if (config_->aec.load()) {
        std::memset(&result, 0, sizeof(result));
        if (codec->EchoCancel(frame, &result) != 0)
            ZKLOG_W(thiz_, "Failed, EchoCanceler.");
        std::memcpy(frame, result.data, kAudioFrameSize);
    }
    std::memset(&result, 0, sizeof(result));
    if (codec->Encode(frame, kAudioFrameSize, &result) != 0)
        return false;
    // The coded record: the carried value, the coded length, the coded
    // bytes; it must fit its slot (the plug-in's sizes are not trusted).
    const uint32_t coded = result.data_length;
    const uint32_t record = result.record_size;
    if (coded > static_cast<uint32_t>(kEncodedFrameSize - 12) || record < 12 + coded ||
        record > static_cast<uint32_t>(kEncodedFrameSize)) {
        ZKLOG_E(thiz_, "Failed, coded audio frame (record %u, data %u bytes) does not fit a slot of %d bytes.", record,
                coded, kEncodedFrameSize);
        return false;
    }
    char message[kEncodedFrameSize * kEncodedFrames];
    {
        std::lock_guard<std::mutex> lock(encoded_lock_);
        char* slot = encoded_audio_ + static_cast<size_t>(encoded_count_) * kEncodedFrameSize;
        std::memset(slot, 0, kEncodedFrameSize);
        std::memcpy(slot, &result.carried, 8);
        std::memcpy(slot + 8, &coded, 4);
        std::memcpy(slot + 12, result.data, coded);
        if (++encoded_count_ < static_cast<uint32_t>(kEncodedFrames))
            return true;
        encoded_count_ = 0;
        std::memcpy(message, encoded_audio_, sizeof(message));
    }
    ByteBuf buf(kEncodedPacketSize, kEncodedPacketSize);
    packer.set_tag_number(config_->instant_tag.load());
    packer.set_fragment_type(static_cast<char>(kFragmentWhole));
    packer.set_data_size(sizeof(message));
    packer.add_remaining_length(static_cast<int>(sizeof(message)));
    packer.Packing(buf);
    buf.WriteBytes(message, static_cast<int>(sizeof(message)));
    return MagicWrite(buf.Array(), buf.Length(), timeout) != MagicRingBuffer::kUnusable;
}

int Connection::SetEnableAudioCodec(bool on, int bits_per_sample, int sample_rate)
{
    if (!on)
        return ZKNETCL_SUCCESS;
    if (!config_->enable_audio_codec.load()) {
        if (link_)
            link_->SetVoiceCodec(nullptr);
        return ZKNETCL_SUCCESS;
    }
    if (bits_per_sample == 0)
        bits_per_sample = 16;
    if (sample_rate == 0)
        sample_rate = 8000;
    config_->aec.store(true);
    auto codec = std::make_shared<ZKVoiceNet>();
    int loaded = codec->LoadLibrary();
    if (loaded == -1 || loaded == -2 || !link_) {
        // Audio stays uncoded, and the ring keeps holding its writers.
        ZKLOG_W(thiz_, "Failed, load DLL ZKVoiceNet. disable codec: %d", loaded);
        if (link_)
            link_->SetVoiceCodec(nullptr);
        return ZKNETCL_ERROR_VOICE_LIBRARY_LOAD_FAIL;
    }
    codec->InitLibrary(8000, 16);
    ring_.SetClear(true);
    link_->SetVoiceCodec(std::move(codec));
    ZKLOG_I(thiz_, "Init, VoiceNet. sample rate:%d, bit per sample:%d", sample_rate, bits_per_sample);
    return ZKNETCL_SUCCESS;
}

bool Connection::DecodeData(unsigned tag, char* data, int len, char* out, int* out_len)
{
    if (data == nullptr || out == nullptr || out_len == nullptr)
        return false;
    std::shared_ptr<ZKVoiceNet> codec = VoiceCodec();
    if (!codec) {
        ZKLOG_W(thiz_, "Decode error: %d", -4);
        return false;
    }
    CODEC_RESULT_DATA_ result;
    std::memset(&result, 0, sizeof(result));
    int r = codec->Decode(data, len, &result, tag);
    if (r != 0) {
        ZKLOG_W(thiz_, "Decode error: %d", r);
        return false;
    }
    std::memcpy(out, result.data, result.data_length);
    *out_len = static_cast<int>(result.data_length);
    if (config_->aec.load())
        codec->StoreEchoCancelData(result.data, result.data_length, tag);
    return true;
}
