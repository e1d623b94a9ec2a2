/*
 * Passes library events on to the host's callbacks. For sync, in and out events it first updates
 * the linked client's member count and its direct-path role. Plain callbacks sit in atomic slots
 * and share one custom user value, which is loaded at each call. The exception and read callbacks
 * are kept together with their own user values under pairs_mutex_, and are copied out before the
 * call. The host is never called through an empty slot.
 */
#include "event_handler.h"

#include "client_link.h"
#include "log.h"
#include "zknet_cl.h"

void EventHandler::RegisterExceptionCallback(ExceptionCallback cb, void* user)
{
    std::lock_guard<std::mutex> lock(pairs_mutex_);
    exception_ = cb;
    exception_value_ = user;
}

void EventHandler::RegisterReadCallback(ReadCallback cb, void* user)
{
    std::lock_guard<std::mutex> lock(pairs_mutex_);
    read_ = cb;
    read_value_ = user;
}

void EventHandler::CallbackPhaseSpaceSync(const _Member* list, int count)
{
    // A sync carries the full member list, so the count is set outright instead of being stepped
    // up or down as in the in and out events.
    if (link_)
        link_->With([&](ZKNetCL& client) {
            client.SetMemberCount(count);
            ZKLOG_D(id_, "[CallbackPhaseSpaceSync] MemberCount %d\n", client.MemberCount());
            // Exactly one other member: this client joined second and is
            // the TLS client of a direct path.
            if (list != nullptr && count == 1) {
                client.SetP2pPeer(list[0].instant_tag);
                client.SetP2pTlsServer(false);
                client.StartP2PEventHandler();
            }
        });
    // The slot is loaded once into cb, so a Reset that races between the check and the call cannot
    // turn it into a call through null.
    if (auto cb = sync_.load()) {
        ZKLOG_D(id_, "Call, Sync-callback.");
        cb(list, count, custom_value_.load());
        ZKLOG_D(id_, "End, Sync-callback");
    }
}

void EventHandler::CallbackPhaseSpaceIn(const _Member& member, bool joined)
{
    // count stays 0 when there is no link or the member only replaced another, so neither the
    // direct-path start nor the later disconnect runs.
    int count = 0;
    if (link_ && joined)
        link_->With([&](ZKNetCL& client) {
            count = client.IncreaseMemberCount();
            ZKLOG_D(id_, "[CallbackPhaseSpaceIn] MemberCount %d\n", count);
            // The first other member: this client was there first and is the
            // TLS server of a direct path.
            if (count == 1) {
                client.SetP2pPeer(member.instant_tag);
                client.SetP2pTlsServer(true);
                client.StartP2PEventHandler();
            }
        });
    // The host hears of the new member before the arrival of a third member (count 2 or more) ends
    // the direct path.
    if (auto cb = in_.load()) {
        ZKLOG_D(id_, "Call, In-callback.");
        cb(member, custom_value_.load());
        ZKLOG_D(id_, "End, In-callback");
    }
    // A third member ends the direct path between two.
    if (count >= 2 && link_)
        link_->With([](ZKNetCL& client) { client.DisconnectP2P(); });
}

void EventHandler::CallbackPhaseSpaceOut(int tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type)
{
    if (link_)
        link_->With([&](ZKNetCL& client) {
            ZKLOG_D(id_, "[CallbackPhaseSpaceOut] MemberCount %d\n", client.DecreaseMemberCount());
        });
    if (auto cb = out_.load()) {
        ZKLOG_D(id_, "Call, Out-callback.");
        cb(static_cast<unsigned>(tag), identifier_id, type, custom_value_.load());
        ZKLOG_D(id_, "End, Out-callback.");
    }
}

void EventHandler::CallbackPhaseSpaceQos(int tag, ZKNet::QOS::LEVEL level)
{
    if (auto cb = qos_.load()) {
        ZKLOG_D(id_, "Call, Qos-callback.");
        cb(static_cast<unsigned>(tag), level, custom_value_.load());
        ZKLOG_D(id_, "End, Qos-callback.");
    }
}

void EventHandler::CallbackDisconnect()
{
    if (auto cb = disconnect_.load()) {
        ZKLOG_D(id_, "Call, Disconnect-callback.");
        cb(custom_value_.load());
        ZKLOG_D(id_, "End, Disconnect-callback.");
    }
}

void EventHandler::CallbackConnectionState(ZKNet::CONNECTION::STATE state)
{
    if (auto cb = connection_state_.load()) {
        ZKLOG_D(id_, "Call, ConnectionState-callback.");
        cb(state, custom_value_.load());
        ZKLOG_D(id_, "End, ConnectionState-callback.");
    }
}

void EventHandler::CallbackCustom()
{
    if (auto cb = custom_.load()) {
        ZKLOG_D(id_, "Call, Custom-callback.");
        cb(custom_value_.load());
        ZKLOG_D(id_, "End, Custom-callback.");
    }
}

void EventHandler::CallbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data,
                                     int length)
{
    // The callback and its user value are copied under the lock and the host is called outside it,
    // so a callback that registers again does not block on pairs_mutex_.
    ExceptionCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(pairs_mutex_);
        cb = exception_;
        user = exception_value_;
    }
    if (cb != nullptr) {
        ZKLOG_D(id_, "Call, Exception callback. command:%d, step:%d", command, step);
        cb(command, step, error, data, length, user);
        ZKLOG_D(id_, "End, Exception callback.");
    }
}

void EventHandler::CallbackRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node,
                                int total_size, char* data, int read_size)
{
    // Same copy-then-call order as CallbackException, for deliveries that come from path threads.
    ReadCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(pairs_mutex_);
        cb = read_;
        user = read_value_;
    }
    if (cb != nullptr)
        cb(order, type, tag, node, total_size, data, read_size, user);
}

void EventHandler::Reset()
{
    sync_.store(nullptr);
    in_.store(nullptr);
    out_.store(nullptr);
    qos_.store(nullptr);
    disconnect_.store(nullptr);
    connection_state_.store(nullptr);
    custom_.store(nullptr);
    // The atomic slots are cleared without the lock and the two paired pointers under it, so a
    // concurrent call copies either the old pair or a null callback.
    std::lock_guard<std::mutex> lock(pairs_mutex_);
    exception_ = nullptr;
    read_ = nullptr;
}
