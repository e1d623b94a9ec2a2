// The run-time binding of libzknet's four plain entry points. The program
// links libzknet (it calls the client object's members directly); the entry
// points are still reached by name, through one handle opened once per
// process with RTLD_NODELETE and kept: tear-downs of earlier gateway items
// may still be calling DeleteZKNetCL on other threads, so the handle and the
// entry points never change once bound.
//
// ZKNetCLL is the process-wide binding; ZKNetLibrary is the same binding as
// an object, which tests make for libraries of their own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "zknet_cl.h"

class ZKNetLibrary {
public:
    // The file the program opens (loaded already through the program's link).
    static constexpr const char* kLibraryFileName = "libzknet.so";

    ZKNetLibrary() = default;
    ZKNetLibrary(const ZKNetLibrary&) = delete;
    ZKNetLibrary& operator=(const ZKNetLibrary&) = delete;

    // The binding ZKNetCLL works on.
    static ZKNetLibrary& shared();

    // Opens the file and binds the entry points; once a handle is held it
    // returns at once with the answer of that load. Prints its progress to
    // standard output. 0 when all four are bound; otherwise the loader's
    // errno, or -1 when it left none.
    int LoadLibrary(const char* fileName);
    // Why the binding is not whole, in the loader's words (the file could
    // not be opened or is no library, or the first name it lacks); empty
    // when it is whole or nothing was tried yet.
    std::string loadError() const;
    // True when all four entry points are bound.
    bool IsProc() const;
    // Kept for callers of the binding: the handle stays open (see above).
    int FreeLibrary();

    // Forwarders; an unbound entry point does nothing and gives no object.
    ZKNetCL* NewZKNetCL();
    ZKNetCL* NewZKNetCLEx(int bucketSize, int maxPacketSize);
    void DeleteZKNetCL(ZKNetCL* client);
    void RegisterLogCallback(LogCallback callback, ZKNETCL_LOG_LEVEL threshold, void* user);

private:
    using NewFn = ZKNetCL* (*)();
    using NewExFn = ZKNetCL* (*)(int, int);
    using DeleteFn = void (*)(ZKNetCL*);
    using RegisterLogFn = void (*)(LogCallback, ZKNETCL_LOG_LEVEL, void*);

    mutable std::mutex loadMutex_;
    int result_ = -1;         // the answer of the load that kept the handle
    std::string loadError_;
    std::atomic<void*> handle_{nullptr};
    std::atomic<NewFn> new_{nullptr};
    std::atomic<NewExFn> newEx_{nullptr};
    std::atomic<DeleteFn> delete_{nullptr};
    std::atomic<RegisterLogFn> registerLog_{nullptr};
};

// The process-wide binding under the names the program uses.
struct ZKNetCLL {
    static int LoadLibrary(const char* fileName) { return ZKNetLibrary::shared().LoadLibrary(fileName); }
    static bool IsProc() { return ZKNetLibrary::shared().IsProc(); }
    static int FreeLibrary() { return ZKNetLibrary::shared().FreeLibrary(); }
    static ZKNetCL* NewZKNetCL() { return ZKNetLibrary::shared().NewZKNetCL(); }
    static ZKNetCL* NewZKNetCLEx(int bucketSize, int maxPacketSize)
    {
        return ZKNetLibrary::shared().NewZKNetCLEx(bucketSize, maxPacketSize);
    }
    static void DeleteZKNetCL(ZKNetCL* client) { ZKNetLibrary::shared().DeleteZKNetCL(client); }
    static void RegisterLogCallback(LogCallback callback, ZKNETCL_LOG_LEVEL threshold, void* user)
    {
        ZKNetLibrary::shared().RegisterLogCallback(callback, threshold, user);
    }
};
