#include "zkhp_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace libzkhp {
namespace {

// Callback, threshold and user value are read together: a line never pairs
// one registration's callback with another's user value. Every record ever
// published stays alive, because a logging thread may still hold an older one
// (a handful per process: hosts register once or twice).
struct LogSettings {
    ZkhpLogCallback callBack;
    ZKHP_LOG_LEVEL level;
    void* customValue;
};

struct LogState {
    std::mutex lock;  // guards records
    std::deque<LogSettings> records;
    std::atomic<const LogSettings*> current{nullptr};

    LogState()
    {
        records.push_back(LogSettings{zkhp_plog, ZKHP_LOG_INFO, nullptr});
        current.store(&records.back(), std::memory_order_release);
    }
};

LogState& state()
{
    static LogState s;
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
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.records.push_back(LogSettings{callback, level, user});
    s.current.store(&s.records.back(), std::memory_order_release);
}

void ZKHPLog(const char* file, int line, ZKHP_LOG_LEVEL level, const char* format, ...)
{
    const LogSettings* settings = state().current.load(std::memory_order_acquire);
    if (!settings || !settings->callBack || level < settings->level)
        return;
    char text[1024] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    settings->callBack(baseName(file), line, level, text, settings->customValue);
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
