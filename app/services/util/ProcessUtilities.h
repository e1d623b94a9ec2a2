// Small process-wide utilities: keyed one-shot timers, a registry of
// receivers by key, and the command-line option table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executors.h"
#include "platform/TimerService.h"

class QXTimerManagerDelegate {
public:
    virtual ~QXTimerManagerDelegate() = default;
    virtual void onProcessWithKey(const std::string& key) = 0;
};

// One-shot timers by key; the delegate is told on a concurrent queue and the
// key is then free again. A key stopped before it fires is never reported.
class QXTimerManager {
public:
    static QXTimerManager& sharedInstance();
    QXTimerManager();
    ~QXTimerManager();

    // Seconds are cut toward zero to whole seconds. 1 when the key is already
    // registered (nothing changes), 0 when a timer was set up.
    std::int64_t registTimer(double seconds, const std::string& key, QXTimerManagerDelegate* delegate);
    bool keyIsContain(const std::string& key);
    void stopTimer(const std::string& key);

private:
    void onTimer(const std::string& key, std::uint64_t serial);
    struct Item {
        std::int64_t interval;
        QXTimerManagerDelegate* delegate;
        curalis::platform::TimerService::TimerId timer;
        std::uint64_t serial;
    };
    std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::uint64_t nextSerial_ = 1;
    curalis::platform::ConcurrentExecutor queue_{2, "com.talmoro.fv.qx.timer"};
};

// Receivers by key; the first registration of a key wins.
class GlobalDelegateModule {
public:
    static GlobalDelegateModule& sharedInstance();
    bool registReceiver(void* receiver, const std::string& key);
    bool removeRecevier(const std::string& key);
    void* getReceiver(const std::string& key);
    std::vector<std::string> getAllKeys();

private:
    std::mutex mutex_;
    std::map<std::string, void*> receivers_;
};

// "-name value" pairs of the command line (the value is taken even when it
// starts with "-"; a last "-name" without a value stores nothing; a later
// option replaces an earlier one).
class ApplicationArgumentsManager {
public:
    static ApplicationArgumentsManager& sharedInstance();  // reads /proc/self/cmdline
    explicit ApplicationArgumentsManager(const std::vector<std::string>& arguments);
    bool initializeArguments(const std::vector<std::string>& arguments);
    std::optional<std::string> getValueWithOption(const std::string& name) const;

private:
    std::map<std::string, std::string> options_;
};
