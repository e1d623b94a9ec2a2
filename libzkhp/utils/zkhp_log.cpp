#include "zkhp_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace libzkhp {
namespace {

// Callback, threshold and user value are published together, so a line
// never pairs one registration's callback with another's threshold or user
// value, and without allocating: a host that registers again and again keeps
// no memory. A registration makes the sequence odd, stores the three and
// makes it even again; a line copies the three and uses them when the
// sequence was even and unchanged around the copy, else copies again.
//
// The threshold is kept as the int the host passed: a value outside the
// level enumeration (below 0 passes every line, above 5 none, as the
// comparison means it) is never loaded as an enumeration value.
struct LogSettings {
    ZkhpLogCallback callBack;
    int level;
    void* customValue;
};

class PublishedSettings {
public:
    void Store(const LogSettings& settings)
    {
        std::lock_guard<std::mutex> guard(writer_);
        const unsigned sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        callBack_.store(settings.callBack, std::memory_order_relaxed);
        level_.store(settings.level, std::memory_order_relaxed);
        customValue_.store(settings.customValue, std::memory_order_relaxed);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    LogSettings Load() const
    {
        for (;;) {
            const unsigned before = sequence_.load(std::memory_order_acquire);
            LogSettings settings{callBack_.load(std::memory_order_relaxed), level_.load(std::memory_order_relaxed),
                                 customValue_.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before)
                return settings;
            std::this_thread::yield();
        }
    }

private:
    std::mutex writer_;
    std::atomic<unsigned> sequence_{0};
    std::atomic<ZkhpLogCallback> callBack_{zkhp_plog};
    std::atomic<int> level_{ZKHP_LOG_INFO};
    std::atomic<void*> customValue_{nullptr};
};

PublishedSettings& state()
{
    static PublishedSettings s;
    return s;
}

std::mutex& consoleLock()
{
    static std::mutex m;
    return m;
}

const char* baseName(const char* path)
{
    if (!path)
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Load-time set-up, as hosts expect the console sink to be ready before
// their first call.
[[maybe_unused]] const bool loginit = InitLogger();

}  // namespace

bool InitLogger()
{
    consoleLock();
    state();
    return true;
}

void RegisterLogCallback(ZkhpLogCallback callback, ZKHP_LOG_LEVEL level, void* user)
{
    state().Store(LogSettings{callback, static_cast<int>(level), user});
}

void ZKHPLog(const char* file, int line, ZKHP_LOG_LEVEL level, const char* format, ...)
{
    const LogSettings settings = state().Load();
    if (!settings.callBack || static_cast<int>(level) < settings.level)
        return;
    char text[1024] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    settings.callBack(baseName(file), line, level, text, settings.customValue);
}

void zkhp_plog(const char* file, int line, ZKHP_LOG_LEVEL level, const char* text, void* user)
{
    const char* severity = nullptr;
    switch (level) {
    case ZKHP_LOG_DEBUG: severity = "DEBUG"; break;
    case ZKHP_LOG_INFO: severity = "INFO "; break;
    case ZKHP_LOG_WARN: severity = "WARN "; break;
    case ZKHP_LOG_ERROR: severity = "ERROR"; break;
    default: return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The record names the sink itself, not the caller: the caller's file and
    // line reach only registered callbacks.
    std::lock_guard<std::mutex> guard(consoleLock());
    std::fprintf(stdout, "%s.%03d %s [%d] [%s@%d] %s\n", stamp, static_cast<int>(now.tv_usec / 1000),
                 severity, static_cast<int>(gettid()), __func__, __LINE__, text ? text : "(null)");
    std::fflush(stdout);
}

}  // namespace libzkhp
