#include "gateway/ZKNetCLL.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// dlopen and dlsym report through dlerror; errno is cleared before each of
// them so that what is printed and returned is the loader's own errno, and a
// failure that left none is -1 (never 0, which would read as success). The
// caller reads dlerror right after each lookup.
template <typename F>
F bind(void* handle, const char* name, int& error)
{
    errno = 0;
    F fn = reinterpret_cast<F>(::dlsym(handle, name));
    error = errno;
    return fn;
}

}  // namespace

ZKNetLibrary& ZKNetLibrary::shared()
{
    static ZKNetLibrary library;
    return library;
}

int ZKNetLibrary::LoadLibrary(const char* fileName)
{
    std::printf("LoadLibrary1: %d\n", errno);
    std::lock_guard lock(loadMutex_);
    if (handle_.load()) {
        std::fflush(stdout);
        // The handle is kept even when a name was missing: the answer stays
        // the failure it was, never 0 for a binding that is not whole.
        return result_;
    }

    errno = 0;
    void* handle = ::dlopen(fileName, RTLD_LAZY | RTLD_NODELETE);
    int error = errno;
    std::printf("LoadLibrary: %d\n", error);
    if (!handle) {
        const char* why = ::dlerror();
        loadError_ = why ? why : "the library could not be opened";
        std::fflush(stdout);
        return error != 0 ? error : -1;
    }
    handle_.store(handle);

    int lastError = 0;
    std::string firstMissing;
    auto note = [&](const char* printed, int e) {
        std::printf("%s: %d\n", printed, e);
        lastError = e ? e : lastError;
        if (const char* why = ::dlerror(); why != nullptr && firstMissing.empty()) firstMissing = why;
    };
    new_.store(bind<NewFn>(handle, "NewZKNetCL", error));
    note("NewZKNetCL_PROC", error);
    newEx_.store(bind<NewExFn>(handle, "NewZKNetCLEx", error));
    note("NewZKNetCLEx_PROC", error);
    delete_.store(bind<DeleteFn>(handle, "DeleteZKNetCL", error));
    note("DeleteZKNetCL_PROC", error);
    registerLog_.store(bind<RegisterLogFn>(handle, "RegisterLogCallback", error));
    note("ZKNetLogCallback_PROC", error);
    std::fflush(stdout);
    result_ = IsProc() ? 0 : (lastError != 0 ? lastError : -1);
    loadError_ = result_ == 0 ? std::string() : firstMissing;
    return result_;
}

std::string ZKNetLibrary::loadError() const
{
    std::lock_guard lock(loadMutex_);
    return loadError_;
}

bool ZKNetLibrary::IsProc() const
{
    return new_.load() && newEx_.load() && delete_.load() && registerLog_.load();
}

int ZKNetLibrary::FreeLibrary() { return 0; }

ZKNetCL* ZKNetLibrary::NewZKNetCL()
{
    const NewFn fn = new_.load();
    return fn ? fn() : nullptr;
}

ZKNetCL* ZKNetLibrary::NewZKNetCLEx(int bucketSize, int maxPacketSize)
{
    const NewExFn fn = newEx_.load();
    return fn ? fn(bucketSize, maxPacketSize) : nullptr;
}

void ZKNetLibrary::DeleteZKNetCL(ZKNetCL* client)
{
    if (const DeleteFn fn = delete_.load()) fn(client);
}

void ZKNetLibrary::RegisterLogCallback(LogCallback callback, ZKNETCL_LOG_LEVEL threshold, void* user)
{
    if (const RegisterLogFn fn = registerLog_.load()) fn(callback, threshold, user);
}
