/*
 * Provides three process-wide singletons. QXTimerManager schedules one-shot timers on the shared
 * TimerService by string key, and tags each registration with a serial so that a firing can tell
 * whether its key still belongs to it. GlobalDelegateModule maps keys to untyped receiver
 * pointers. ApplicationArgumentsManager reads the process command line once and turns it into an
 * option-to-value table.
 */
#include "util/ProcessUtilities.h"

#include <fstream>
#include <iterator>

using curalis::platform::TimerService;

QXTimerManager& QXTimerManager::sharedInstance()
{
    static auto* manager = new QXTimerManager();  // lives until the process ends
    return *manager;
}

QXTimerManager::QXTimerManager() = default;

QXTimerManager::~QXTimerManager()
{
    // Items are swapped out under the lock and their timers cancelled after it is released.
    std::map<std::string, Item> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(items_);
    }
    for (auto& [key, item] : items) {
        TimerService::shared().cancel(item.timer);
    }
}

std::int64_t QXTimerManager::registTimer(double seconds, const std::string& key, QXTimerManagerDelegate* delegate)
{
    std::lock_guard lock(mutex_);
    if (items_.count(key)) {
        return 1;
    }
    // For example 2.9 gives 2; -1.5 gives -1, which schedules with no delay but is stored as -1.
    const auto whole = static_cast<std::int64_t>(seconds);  // toward zero
    // The serial tells this registration apart from a later one under the same key.
    const std::uint64_t serial = nextSerial_++;
    const auto timer = TimerService::shared().schedule(
        std::chrono::seconds(whole > 0 ? whole : 0), [this, key, serial] { onTimer(key, serial); }, {}, &queue_);
    // The mutex is held from the duplicate check through this insert, so a timer that fires at
    // once waits in onTimer until its item exists.
    items_[key] = Item{whole, delegate, timer, serial};
    return 0;
}

void QXTimerManager::onTimer(const std::string& key, std::uint64_t serial)
{
    QXTimerManagerDelegate* delegate = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = items_.find(key);
        // A key stopped (or stopped and registered anew) meanwhile is not ours.
        if (it == items_.end() || it->second.serial != serial) {
            return;
        }
        delegate = it->second.delegate;
        // The item is removed before the delegate runs, outside the lock, so the delegate may
        // register the same key again from its callback.
        items_.erase(it);
    }
    if (delegate) {
        delegate->onProcessWithKey(key);
    }
}

bool QXTimerManager::keyIsContain(const std::string& key)
{
    std::lock_guard lock(mutex_);
    return items_.count(key) != 0;
}

void QXTimerManager::stopTimer(const std::string& key)
{
    TimerService::TimerId timer = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = items_.find(key);
        if (it == items_.end()) {
            return;
        }
        timer = it->second.timer;
        items_.erase(it);
    }
    // Cancelled after the lock is released; a tick already running finds no item and returns.
    TimerService::shared().cancel(timer);
}

GlobalDelegateModule& GlobalDelegateModule::sharedInstance()
{
    static auto* module = new GlobalDelegateModule();
    return *module;
}

bool GlobalDelegateModule::registReceiver(void* receiver, const std::string& key)
{
    std::lock_guard lock(mutex_);
    // emplace never overwrites: false when the key is taken. A null receiver can be stored, and
    // getReceiver then cannot tell it from a missing key.
    return receivers_.emplace(key, receiver).second;
}

bool GlobalDelegateModule::removeRecevier(const std::string& key)
{
    std::lock_guard lock(mutex_);
    return receivers_.erase(key) != 0;
}

void* GlobalDelegateModule::getReceiver(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(key);
    return it == receivers_.end() ? nullptr : it->second;
}

std::vector<std::string> GlobalDelegateModule::getAllKeys()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    // Keys come out in the map's ascending order.
    for (const auto& [key, receiver] : receivers_) {
        keys.push_back(key);
    }
    return keys;
}

ApplicationArgumentsManager& ApplicationArgumentsManager::sharedInstance()
{
    static auto* manager = [] {
        // The file holds NUL-terminated arguments: "app\0-mode\0fast\0" gives {"app", "-mode",
        // "fast"}. Characters after the last NUL are dropped, and a file that cannot be read gives
        // no arguments.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        std::string current;
        for (const char c : all) {
            if (c == '\0') {
                arguments.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return new ApplicationArgumentsManager(arguments);
    }();
    return *manager;
}

ApplicationArgumentsManager::ApplicationArgumentsManager(const std::vector<std::string>& arguments)
{
    initializeArguments(arguments);
}

bool ApplicationArgumentsManager::initializeArguments(const std::vector<std::string>& arguments)
{
    // The first argument is the program path: it is looked at like the rest.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // {"app", "-mode", "fast", "-x"} stores mode=fast and nothing for the last "-x"; a lone
        // "-" followed by a value stores it under the empty name.
        if (!arguments[i].empty() && arguments[i][0] == '-' && i + 1 < arguments.size()) {
            options_[arguments[i].substr(1)] = arguments[i + 1];
            ++i;  // the value is consumed, even when it starts with "-"
        }
    }
    // Always true.
    return true;
}

std::optional<std::string> ApplicationArgumentsManager::getValueWithOption(const std::string& name) const
{
    const auto it = options_.find(name);
    if (it == options_.end()) {
        return std::nullopt;
    }
    return it->second;
}
