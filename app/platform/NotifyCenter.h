// Notifications between the processes of one user: a post reaches every
// observer of its name, in this process and in others.
//
// Each observer binds a datagram socket <runtime>/notify/<name>/.<pid>.<n>
// and renames it to <pid>.<n> once bound; a post sends one datagram, the
// CBOR map {"name": text, "userInfo": map}, to every socket of ours under
// such a name in the name's folder and removes those nobody reads any more
// (a name still being made is never taken for one). Senders are checked by
// the credentials the kernel attaches (SO_PASSCRED): only our own uid or
// root is heard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Executors.h"

namespace curalis::platform {

class NotifyCenter {
public:
    using ObserverId = std::uint64_t;
    using Handler = std::function<void(const std::string& name, const nlohmann::json& userInfo)>;

    NotifyCenter();
    ~NotifyCenter();  // removes every observer
    NotifyCenter(const NotifyCenter&) = delete;
    NotifyCenter& operator=(const NotifyCenter&) = delete;

    static NotifyCenter& shared();

    // Observes `name` (letters, digits, '_', '-', '.'); the handler runs on
    // `target`, or on the observer's own thread without one. 0 on failure.
    ObserverId addObserver(const std::string& name, Handler handler, Executor* target = nullptr);
    // Once this returns the handler is not started again (a task already
    // posted to a target executor may still run).
    void removeObserver(ObserverId id);
    // Returns how many observers the notice reached.
    std::size_t post(const std::string& name, const nlohmann::json& userInfo);

    static bool validName(const std::string& name);

    // Tests only: called in addObserver once the observer's socket is
    // bound under its temporary name (given), before it takes its own.
    static void setBoundHookForTests(std::function<void(const std::filesystem::path&)> hook);

private:
    struct Observer;
    std::mutex mutex_;
    std::map<ObserverId, std::unique_ptr<Observer>> observers_;
    ObserverId nextId_ = 1;
};

}  // namespace curalis::platform
