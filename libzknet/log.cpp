#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef ZKNET_WITH_ZKHP
#include "libzkhp.h"
#endif

const char* const ZKNETCL_LOG_TAG = "zknetcl_lib";

namespace {

constexpr size_t kLineBufferSize = 1280;

// The three registered values travel together: a registration publishes
// them under a sequence count that is odd while it stores them, and a line
// uses a copy taken while the count was even and unchanged, so it never
// pairs one registration's callback with another's user value. Nothing is
// allocated: registering again and again keeps no memory.
struct LogState {
    LogCallback logCallBack;
    ZKNETCL_LOG_LEVEL logLevel;
    void* customValue;
};

std::mutex g_register_mutex;
std::atomic<unsigned> g_sequence{0};
std::atomic<LogCallback> g_callback{nullptr};
std::atomic<int> g_threshold{ZKNETCL_LOG_INFO};
std::atomic<void*> g_user{nullptr};

void Publish(const LogState& state)
{
    std::lock_guard<std::mutex> lock(g_register_mutex);
    const unsigned sequence = g_sequence.load(std::memory_order_relaxed);
    g_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_callback.store(state.logCallBack, std::memory_order_relaxed);
    g_threshold.store(state.logLevel, std::memory_order_relaxed);
    g_user.store(state.customValue, std::memory_order_relaxed);
    g_sequence.store(sequence + 2, std::memory_order_release);
}

LogState Published()
{
    for (;;) {
        const unsigned before = g_sequence.load(std::memory_order_acquire);
        const LogState state{g_callback.load(std::memory_order_relaxed),
                             static_cast<ZKNETCL_LOG_LEVEL>(g_threshold.load(std::memory_order_relaxed)),
                             g_user.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && g_sequence.load(std::memory_order_relaxed) == before)
            return state;
        std::this_thread::yield();
    }
}

const char* BaseName(const char* file)
{
    if (file == nullptr)
        return "";
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

}  // namespace

void ZKNetLog(unsigned long id, const char* file, int line, ZKNETCL_LOG_LEVEL level, const char* tag,
              const char* format, ...)
{
    const LogState state = Published();
    if (state.logCallBack == nullptr || state.logLevel > level)
        return;

    char message[kLineBufferSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    char text[kLineBufferSize] = {};
    std::snprintf(text, sizeof(text), "[%x] %s", static_cast<unsigned>(id & 0xFFFFFFFFul), message);
    state.logCallBack(tag, BaseName(file), line, level, text, state.customValue);
}

void zkhplog_cb(const char* file, int line, int /*level*/, const char* text, void* user)
{
    const LogState state = Published();
    if (state.logCallBack == nullptr)
        return;
    state.logCallBack("zkhp", file, line, ZKNETCL_LOG_INFO, text, user);
}

#ifdef ZKNET_WITH_ZKHP
namespace {
// libzkhp names its level type itself; adapt the relay to its exact signature.
void ZkhpRelay(const char* file, int line, ZKHP_LOG_LEVEL level, const char* text, void* user)
{
    zkhplog_cb(file, line, static_cast<int>(level), text, user);
}
}  // namespace
#endif

void RegisterLogCallback(LogCallback callback, ZKNETCL_LOG_LEVEL threshold, void* user)
{
    Publish(LogState{callback, threshold, user});
#ifdef ZKNET_WITH_ZKHP
    int zkhp_threshold = (threshold >= 0 && threshold <= 5) ? static_cast<int>(threshold) : 2;
    RegisterZkhpLogCallback(ZkhpRelay, static_cast<ZKHP_LOG_LEVEL>(zkhp_threshold), user);
#endif
}
