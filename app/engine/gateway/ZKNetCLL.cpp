#include "gateway/ZKNetCLL.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

namespace {

// dlopen and dlsym report through dlerror; errno is cleared before each of
// them so that what is printed and returned is the loader's own errno, and a
// failure that left none is -1 (never 0, which would read as success).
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
        return 0;
    }

    errno = 0;
    void* handle = ::dlopen(fileName, RTLD_LAZY | RTLD_NODELETE);
    int error = errno;
    std::printf("LoadLibrary: %d\n", error);
    if (!handle) {
        ::dlerror();
        std::fflush(stdout);
        return error != 0 ? error : -1;
    }
    handle_.store(handle);

    int lastError = 0;
    new_.store(bind<NewFn>(handle, "NewZKNetCL", error));
    std::printf("NewZKNetCL_PROC: %d\n", error);
    lastError = error ? error : lastError;
    newEx_.store(bind<NewExFn>(handle, "NewZKNetCLEx", error));
    std::printf("NewZKNetCLEx_PROC: %d\n", error);
    lastError = error ? error : lastError;
    delete_.store(bind<DeleteFn>(handle, "DeleteZKNetCL", error));
    std::printf("DeleteZKNetCL_PROC: %d\n", error);
    lastError = error ? error : lastError;
    registerLog_.store(bind<RegisterLogFn>(handle, "RegisterLogCallback", error));
    std::printf("ZKNetLogCallback_PROC: %d\n", error);
    lastError = error ? error : lastError;
    ::dlerror();
    std::fflush(stdout);
    if (IsProc()) return 0;
    return lastError != 0 ? lastError : -1;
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
