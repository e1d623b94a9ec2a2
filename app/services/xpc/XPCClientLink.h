// What both client generations share: the one current link to a service and
// the order of its events.
//
// Every connect makes a new link (a new generation) and closes the previous
// one. Requests of the link go to Derived::handleRequest(generation, request);
// delegate events carry the generation of their link and are dropped once a
// newer connect (or a disconnect) has begun, so a late loss of an old link
// never disturbs the current one. Events arrive in order on the process-wide
// client event queue (a delegate may drop its manager from there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "XPCArchive.h"
#include "platform/LocalIpc.h"

template <typename Derived, typename Delegate>
class XPCClientLink : public std::enable_shared_from_this<Derived> {
public:
    ~XPCClientLink()
    {
        setDelegate(nullptr);
        disconnect();
    }
    XPCClientLink(const XPCClientLink&) = delete;
    XPCClientLink& operator=(const XPCClientLink&) = delete;

    // Closes the link. The client id is kept, so a later connect can still
    // identify itself.
    void disconnect()
    {
        std::shared_ptr<curalis::platform::IpcConnection> link;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            link = std::move(connection_);
        }
        if (link) {
            link->close();
        }
    }

    // Waits for an event being delivered to the old delegate.
    void setDelegate(Delegate* delegate)
    {
        std::lock_guard delivery(deliveryMutex_);
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
    }

    std::string clientIdentifier() const
    {
        std::lock_guard lock(mutex_);
        return identifier_;
    }

protected:
    explicit XPCClientLink(std::string identifier) : identifier_(std::move(identifier)) {}

    // Makes `link` the current link and closes the old one. A link that
    // could not be made (`error` says why) is reported as an invalidation of
    // its own generation. The first message on a new link asks the service
    // for its handshake.
    void adoptLink(std::shared_ptr<curalis::platform::IpcConnection> link, curalis::platform::IpcError error)
    {
        std::shared_ptr<curalis::platform::IpcConnection> old;
        std::uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            generation = ++generation_;
            old = std::move(connection_);
            connection_ = link;
        }
        if (old) {
            old->close();
        }
        if (!link) {
            // A refused runtime folder was said once, with its reason, when
            // it was refused; every later attempt fails the same way.
            if (Derived::kTraceLinks && error != curalis::platform::IpcError::NoRuntimeDir) {
                xpc_archive::console(std::string("[XPC] connect failed: ") + curalis::platform::describe(error));
            }
            deliver(generation, [](Delegate& d) { d.disconnectedInvalidation(); });
            return;
        }
        std::weak_ptr<Derived> weak = this->weak_from_this();
        link->start({
            [weak, generation](curalis::platform::IpcRequest& request) {
                if (auto self = weak.lock()) {
                    self->handleRequest(generation, request);
                }
            },
            [weak, generation](curalis::platform::IpcCloseReason reason, const std::string& detail) {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (Derived::kTraceLinks) {
                    xpc_archive::console("[XPC] link ended: " + detail);
                }
                if (reason == curalis::platform::IpcCloseReason::Interrupted) {
                    self->deliver(generation, [](Delegate& d) { d.disconnectedInterrupt(); });
                } else {
                    self->deliver(generation, [](Delegate& d) { d.disconnectedInvalidation(); });
                }
            },
        });
        link->send("signal", nlohmann::json::object());
    }

    // Hands `event` to the delegate on the client event queue, unless a newer
    // generation has begun by then.
    void deliver(std::uint64_t generation, std::function<void(Delegate&)> event)
    {
        std::weak_ptr<Derived> weak = this->weak_from_this();
        xpc_archive::clientEventQueue().post([weak, generation, event = std::move(event)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard lock(self->mutex_);
                if (generation != self->generation_) {
                    return;
                }
            }
            std::lock_guard delivery(self->deliveryMutex_);
            if (self->delegate_) {
                event(*self->delegate_);
            }
        });
    }

    // The current link; none when there is none or `generation` is no
    // longer current.
    std::shared_ptr<curalis::platform::IpcConnection> currentLink(std::uint64_t generation) const
    {
        std::lock_guard lock(mutex_);
        return generation == generation_ ? connection_ : nullptr;
    }
    std::shared_ptr<curalis::platform::IpcConnection> currentLink() const
    {
        std::lock_guard lock(mutex_);
        return connection_;
    }

    mutable std::mutex mutex_;  // the link, the generation, the id and the derived state
    std::shared_ptr<curalis::platform::IpcConnection> connection_;
    std::uint64_t generation_ = 0;
    std::string identifier_;
    std::recursive_mutex deliveryMutex_;
    Delegate* delegate_ = nullptr;
};
