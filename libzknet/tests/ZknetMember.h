// A member of a phase space for tests: one client with every callback
// recorded, and waits for what the callbacks saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zknet_cl.h"

namespace zknet_test {

struct Delivery {
    int order = 0;
    int type = 0;
    unsigned tag = 0;
    int node = 0;
    int total = 0;
    std::string data;
};

struct Exception {
    int command = 0;
    int step = 0;
    int error = 0;
    std::string data;
};

class Member {
public:
    Member();
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    ZKNetCL* operator->() { return client_; }
    ZKNetCL* client() { return client_; }
    // Deletes the client now (the destructor does it otherwise).
    void Delete();

    int Join(int port, const std::string& room, const std::string& identifier, int timeout_ms = 5000);

    // Lines of what the callbacks saw, in order: "sync <n> <ids...>",
    // "in <id> <tag>", "out <id> <tag> <type>", "qos <tag> <level>",
    // "state <n>", "disconnect".
    std::vector<std::string> Events();
    std::vector<Delivery> Deliveries();
    std::vector<Exception> Exceptions();
    // Waits until pred holds for the recorded lines / deliveries.
    bool WaitEvents(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitEvent(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitExceptions(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int Count(const std::string& line);
    // Runs on the library's thread after each line is recorded ("exception
    // <command>" for an exception), for tests of what a callback may call.
    // Set it before the client joins.
    void OnEvent(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

private:
    static void OnRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total,
                       char* data, int read, void* user);
    static void OnSync(const _Member* list, int count, void* user);
    static void OnIn(const _Member& member, void* user);
    static void OnOut(unsigned tag, const char* identifier, ZKNet::DISCONNECT::TYPE type, void* user);
    static void OnQos(unsigned tag, ZKNet::QOS::LEVEL level, void* user);
    static void OnDisconnect(void* user);
    static void OnState(ZKNet::CONNECTION::STATE state, void* user);
    static void OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int length,
                            void* user);
    void Add(const std::string& line);

    ZKNetCL* client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<Delivery> deliveries_;
    std::vector<Exception> exceptions_;
    std::function<void(const std::string&)> hook_;
};

// A flag one thread raises and others wait for (at most a bound).
class Signal {
public:
    void Raise()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return raised_; });
    }
    bool Raised()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// Threads of this process.
int ThreadCount();
// Polls until pred holds (true) or the time runs out (false): for counts
// that a peer's thread brings back a moment later.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zknet_test
