// A stand-in libzknet for the binding's load paths: the four plain entry
// points (a variant lacks RegisterLogCallback); it makes no client object, so
// a channel over it has nothing to join with. Tests read what was registered
// through the stub_* functions.
#include <mutex>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_mutex;
int g_newCalls = 0;
int g_registrations = 0;
int g_threshold = -1;
}  // namespace

STUB_EXPORT void* NewZKNetCL()
{
    std::lock_guard lock(g_mutex);
    ++g_newCalls;
    return nullptr;
}

STUB_EXPORT void* NewZKNetCLEx(int, int)
{
    std::lock_guard lock(g_mutex);
    ++g_newCalls;
    return nullptr;
}

STUB_EXPORT void DeleteZKNetCL(void*) {}

#ifndef STUB_NO_REGISTER_LOG
STUB_EXPORT void RegisterLogCallback(void*, int threshold, void*)
{
    std::lock_guard lock(g_mutex);
    ++g_registrations;
    g_threshold = threshold;
}
#endif

STUB_EXPORT int stub_new_calls()
{
    std::lock_guard lock(g_mutex);
    return g_newCalls;
}

STUB_EXPORT int stub_registrations()
{
    std::lock_guard lock(g_mutex);
    return g_registrations;
}

STUB_EXPORT int stub_threshold()
{
    std::lock_guard lock(g_mutex);
    return g_threshold;
}
