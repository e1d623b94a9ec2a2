// EventHandler: the client's table of host callbacks and user values, shared
// by the client and all its paths; every callback of the library goes
// through it. A path thread may call back while the host registers: the
// slots are atomic, and the two callbacks with a user value of their own
// (exception, read) change together with it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "zknet_types.h"

class ClientLink;

class EventHandler {
public:
    explicit EventHandler(unsigned long id) : id_(id) {}

    void RegisterPhaseSpaceSyncCallback(PhaseSpaceSyncCallback cb) { sync_.store(cb); }
    void RegisterPhaseSpaceInCallback(PhaseSpaceInCallback cb) { in_.store(cb); }
    void RegisterPhaseSpaceOutCallback(PhaseSpaceOutCallback cb) { out_.store(cb); }
    void RegisterPhaseSpaceQosCallback(PhaseSpaceQosCallback cb) { qos_.store(cb); }
    void RegisterDisconnectCallback(DisconnectCallback cb) { disconnect_.store(cb); }
    void RegisterConnectionStateCallback(ConnectionStateCallback cb) { connection_state_.store(cb); }
    void RegisterCustomCallback(CustomCallback cb) { custom_.store(cb); }
    void RegisterCustomValue(void* user) { custom_value_.store(user); }
    void RegisterExceptionCallback(ExceptionCallback cb, void* user);
    void RegisterReadCallback(ReadCallback cb, void* user);

    // Each calls its callback, when one is registered, with its user value.
    void CallbackPhaseSpaceSync(const _Member* list, int count);
    // joined: the member is new to the table (else it replaced a member
    // held under its tag; the count and the direct path stay as they are).
    void CallbackPhaseSpaceIn(const _Member& member, bool joined);
    void CallbackPhaseSpaceOut(int tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type);
    void CallbackPhaseSpaceQos(int tag, ZKNet::QOS::LEVEL level);
    void CallbackDisconnect();
    void CallbackConnectionState(ZKNet::CONNECTION::STATE state);
    void CallbackCustom();
    void CallbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int length);
    void CallbackRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total_size,
                      char* data, int read_size);

    // Forgets every callback; user values stay.
    void Reset();

    // The client whose member count the sync, in and out events keep (and
    // whose direct-path upgrade they start and end) before the host hears of them.
    void SetClientLink(std::shared_ptr<ClientLink> link) { link_ = std::move(link); }

private:
    std::atomic<PhaseSpaceSyncCallback> sync_{nullptr};
    std::atomic<PhaseSpaceInCallback> in_{nullptr};
    std::atomic<PhaseSpaceOutCallback> out_{nullptr};
    std::atomic<PhaseSpaceQosCallback> qos_{nullptr};
    std::atomic<DisconnectCallback> disconnect_{nullptr};
    std::atomic<ConnectionStateCallback> connection_state_{nullptr};
    std::atomic<CustomCallback> custom_{nullptr};
    std::atomic<void*> custom_value_{nullptr};
    // The two callbacks registered with a user value of their own: each pair
    // is set and taken together, so a call never gets one callback with
    // another's user value while the host registers.
    std::mutex pairs_mutex_;
    ExceptionCallback exception_ = nullptr;
    void* exception_value_ = nullptr;
    ReadCallback read_ = nullptr;
    void* read_value_ = nullptr;
    std::shared_ptr<ClientLink> link_;
    unsigned long id_;
};
