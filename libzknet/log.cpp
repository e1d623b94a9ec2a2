#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#ifdef ZKNET_WITH_ZKHP
#include "libzkhp.h"
#endif

const char* const ZKNETCL_LOG_TAG = "zknetcl_lib";

namespace {

constexpr size_t kLineBufferSize = 1280;

// The three registered values travel together: a registration publishes a new
// record with one atomic store, so a line never pairs one registration's
// callback with another's user value. Records are kept for the life of the
// process because a logging thread may still read an older one.
struct LogState {
    LogCallback logCallBack;
    ZKNETCL_LOG_LEVEL logLevel;
    void* customValue;
};

const LogState kInitialState{nullptr, ZKNETCL_LOG_INFO, nullptr};
std::atomic<const LogState*> g_state{&kInitialState};

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::unique_ptr<LogState>>& Registry()
{
    static auto* registry = new std::vector<std::unique_ptr<LogState>>();
    return *registry;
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
    const LogState* state = g_state.load(std::memory_order_acquire);
    if (state->logCallBack == nullptr || state->logLevel > level)
        return;

    char message[kLineBufferSize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    char text[kLineBufferSize] = {};
    std::snprintf(text, sizeof(text), "[%x] %s", static_cast<unsigned>(id & 0xFFFFFFFFul), message);
    state->logCallBack(tag, BaseName(file), line, level, text, state->customValue);
}

void zkhplog_cb(const char* file, int line, int /*level*/, const char* text, void* user)
{
    const LogState* state = g_state.load(std::memory_order_acquire);
    if (state->logCallBack == nullptr)
        return;
    state->logCallBack("zkhp", file, line, ZKNETCL_LOG_INFO, text, user);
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
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        Registry().push_back(std::make_unique<LogState>(LogState{callback, threshold, user}));
        g_state.store(Registry().back().get(), std::memory_order_release);
    }
#ifdef ZKNET_WITH_ZKHP
    int zkhp_threshold = (threshold >= 0 && threshold <= 5) ? static_cast<int>(threshold) : 2;
    RegisterZkhpLogCallback(ZkhpRelay, static_cast<ZKHP_LOG_LEVEL>(zkhp_threshold), user);
#endif
}
