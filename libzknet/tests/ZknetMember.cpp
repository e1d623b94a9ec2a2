/*
 * Records every callback of one library client in three lists guarded by one mutex, and lets a
 * test thread block until those lists reach some state. The constructor registers static callbacks
 * with this object as the user pointer. Each callback casts it back, appends under the lock, then
 * notifies the condition variable so waiters re-check their predicate. Event-style callbacks go
 * through Add, which also runs the optional hook. The Wait helpers test their predicate against
 * the live lists, while the accessors return copies.
 */
#include "ZknetMember.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <thread>

namespace zknet_test {

namespace {

// ZKNET_TEST_LOG=1 prints every library line (for finding out why a test failed).
void PrintLine(const char* tag, const char* file, int line, ZKNETCL_LOG_LEVEL level, const char* text, void*)
{
    std::fprintf(stderr, "%s %s:%d %d %s\n", tag, file, line, static_cast<int>(level), text);
}

}  // namespace

Member::Member() : client_(NewZKNetCL())
{
    // Any value of the variable turns logging on, even an empty one; the log callback is
    // registered globally, not on this client.
    if (std::getenv("ZKNET_TEST_LOG") != nullptr)
        RegisterLogCallback(PrintLine, ZKNETCL_LOG_VERBOSE, nullptr);
    // Every registration passes this as user data, so the destructor deletes the client before the
    // lists and mutex are destroyed.
    client_->RegisterReadCallback(OnRead, this);
    client_->RegisterExceptionCallback(OnException, this);
    client_->RegisterEventCallback(OnSync, OnIn, OnOut, OnQos, OnDisconnect, OnState, nullptr, this);
}

Member::~Member() { Delete(); }

void Member::Delete()
{
    // Nulling the pointer makes a second call, such as the destructor after an explicit Delete, do
    // nothing; after it client() returns null.
    if (client_ != nullptr)
        DeleteZKNetCL(client_);
    client_ = nullptr;
}

int Member::Join(int port, const std::string& room, const std::string& identifier, int timeout_ms)
{
    // The port goes over as decimal text, for example 7000 becomes "7000", and the host is always
    // loopback.
    std::string p = std::to_string(port);
    return client_->Join("127.0.0.1", p.c_str(), room.c_str(), 0, identifier.c_str(), "viewer", false, timeout_ms);
}

void Member::Add(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(line);
    }
    // Notifying and calling the hook after the lock is released lets the hook call Events() or
    // Count() without deadlocking on the non-recursive mutex.
    changed_.notify_all();
    if (hook_)
        hook_(line);
}

void Member::OnRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total,
                    char* data, int read, void* user)
{
    auto* self = static_cast<Member*>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Casting node to unsigned char before widening keeps bytes above 127 positive, so char -1
        // is stored as 255. The data is copied as read bytes, which keeps embedded zeros and does
        // not hold on to the library's buffer.
        self->deliveries_.push_back(Delivery{order, type, tag, static_cast<unsigned char>(node), total,
                                             std::string(data, static_cast<size_t>(read))});
    }
    self->changed_.notify_all();
}

void Member::OnSync(const _Member* list, int count, void* user)
{
    // Two members give a line such as "sync 2 alice bob".
    std::string line = "sync " + std::to_string(count);
    for (int i = 0; i < count; ++i)
        line += std::string(" ") + list[i].identifier_id;
    static_cast<Member*>(user)->Add(line);
}

void Member::OnIn(const _Member& member, void* user)
{
    static_cast<Member*>(user)->Add(std::string("in ") + member.identifier_id + " " +
                                    std::to_string(member.instant_tag));
}

void Member::OnOut(unsigned tag, const char* identifier, ZKNet::DISCONNECT::TYPE type, void* user)
{
    static_cast<Member*>(user)->Add(std::string("out ") + identifier + " " + std::to_string(tag) + " " +
                                    std::to_string(type));
}

void Member::OnQos(unsigned tag, ZKNet::QOS::LEVEL level, void* user)
{
    static_cast<Member*>(user)->Add("qos " + std::to_string(tag) + " " + std::to_string(level));
}

void Member::OnDisconnect(void* user) { static_cast<Member*>(user)->Add("disconnect"); }

void Member::OnState(ZKNet::CONNECTION::STATE state, void* user)
{
    static_cast<Member*>(user)->Add("state " + std::to_string(state));
}

void Member::OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int length,
                         void* user)
{
    auto* self = static_cast<Member*>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A null pointer or a length of zero or less is recorded as an empty string.
        self->exceptions_.push_back(Exception{command, step, error,
                                              data != nullptr && length > 0
                                                  ? std::string(static_cast<char*>(data), static_cast<size_t>(length))
                                                  : std::string()});
    }
    self->changed_.notify_all();
    // The hook gets only the command number, not the step, error or data.
    if (self->hook_)
        self->hook_("exception " + std::to_string(command));
}

std::vector<std::string> Member::Events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can iterate it without holding the lock.
    return events_;
}

std::vector<Delivery> Member::Deliveries()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
}

std::vector<Exception> Member::Exceptions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return exceptions_;
}

bool Member::WaitEvents(const std::function<bool(const std::vector<std::string>&)>& pred,
                        std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any wait, so it returns true at once if it already holds,
    // and at timeout it returns the predicate's last value. It runs with the mutex held, so it
    // must not call Events() or the other accessors.
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool Member::WaitEvent(const std::string& line, std::chrono::milliseconds timeout)
{
    // A line must match a whole recorded line exactly; prefixes do not count.
    return WaitEvents(
        [&](const std::vector<std::string>& events) {
            for (const std::string& e : events)
                if (e == line)
                    return true;
            return false;
        },
        timeout);
}

bool Member::WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                            std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(deliveries_); });
}

bool Member::WaitExceptions(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is cumulative since construction, so waiting for 1 after an exception has already
    // arrived returns at once.
    return changed_.wait_for(lock, timeout, [&] { return exceptions_.size() >= count; });
}

int Member::Count(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& e : events_)
        n += e == line ? 1 : 0;
    return n;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms. A predicate that holds at the start returns without sleeping, and the
    // result can come up to one sleep past the deadline.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int ThreadCount()
{
    int n = 0;
    // Each thread has one entry in this directory; "." and ".." are skipped. If the directory
    // cannot be opened, the result is 0.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        closedir(dir);
    }
    return n;
}

}  // namespace zknet_test
