// A host of libpd45 that knows it only from its interface description: it
// opens libpd45.so at run time, resolves the exported names and lays out
// the records byte by byte at their documented offsets (none of the
// library's headers are used).
#pragma once

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace foreign {

// The records as raw bytes of their documented sizes, passed by value.
template <size_t N>
struct Record {
    // Holds exactly N bytes. A struct of one byte array has no padding, so its size is the
    // record's documented size.
    unsigned char bytes[N];
    // Zeroing the record means every field a test does not fill goes to the library as zero.
    Record() { std::memset(bytes, 0, N); }
    // Copies the four bytes in host order; memcpy also avoids an unaligned int store at odd
    // offsets.
    void putInt(size_t offset, int32_t value) { std::memcpy(bytes + offset, &value, 4); }
    void putText(size_t offset, size_t width, const std::string& text)
    {
        std::memset(bytes + offset, 0, width);
        std::memcpy(bytes + offset, text.data(), text.size() < width ? text.size() : width - 1);
    }
};

using LoginEx = Record<1548>;
using NetworkEx = Record<528>;
using LoginOld = Record<1388>;
using NetworkOld = Record<240>;
using RnOpt = Record<12>;

// Offsets of the fields the tests fill.
namespace loginEx {
// Byte offsets within the 1548-byte record. The last field starts at 1544 and is 4 bytes wide,
// which ends exactly at the record's size.
constexpr size_t product = 0, guid = 4, userId = 132, companyId = 260, loginParam1 = 388, loginParam2 = 392,
                 gatewayAddr = 396, gatewayPort = 524, vhubTimeout = 528, secondIp = 532, secondHost = 660,
                 secondPort = 724, loginData = 728, extra1 = 1528, extra2 = 1532, extra3 = 1536, commMode = 1540,
                 channelType = 1544;
}
namespace networkEx {
// Offsets within the 528-byte record; text fields such as `viewerAddr` (132..259) sit between the
// ints.
constexpr size_t hostAddr = 0, hostPort = 128, viewerAddr = 132, viewerPort = 260, proxyAddr = 264,
                 proxyPort = 392, proxyId = 396, proxyPwd = 460, connectTimeout = 524;
}
namespace loginOld {
// Offsets within the 1388-byte older record, for only the fields the tests fill.
constexpr size_t product = 0, guid = 4, gatewayIp = 396, gatewayHost = 412, gatewayPort = 476, commMode = 1380,
                 channelType = 1384;
}
namespace networkOld {
// The older network record keeps addresses in 16-byte fields, so each port follows 16 bytes after
// its address.
constexpr size_t hostIp = 0, hostPort = 16, viewerIp = 20, viewerPort = 36, proxyIp = 40, connectTimeout = 236;
}

// Variadic like printf: the library passes a format string and its arguments, and `capture`
// formats them itself.
typedef bool (*LogFunction)(void* user, int level, const char* format, ...);
typedef void (*DelegateFunction)(int event, char* text);

// The exported functions, resolved by name.
struct Library {
    // Stays null when the open fails; the constructor then binds nothing.
    void* handle = nullptr;
    void* (*GetPD4Net)() = nullptr;
    void (*DeletePD4Net)(void*) = nullptr;
    // The records travel by value, so the call copies the whole byte array as one struct argument.
    int (*MakeSession)(void*, RnOpt, LoginOld, NetworkOld) = nullptr;
    int (*MakeSessionEx)(void*, LoginEx, NetworkEx) = nullptr;
    int (*CloseSession)(void*) = nullptr;
    int (*Write)(void*, char*, int) = nullptr;
    int (*WriteExact)(void*, char*, int) = nullptr;
    int (*Read)(void*, char*, int) = nullptr;
    int (*ReadExact)(void*, char*, int, int, int) = nullptr;
    int (*IsReadable)(void*, int, int) = nullptr;
    int (*GetConnectPath)(void*) = nullptr;
    int (*GetConnectType)(void*) = nullptr;
    int (*GetTunnelStatus)(void*) = nullptr;
    void (*SetMsgHandle)(void*, void*, unsigned) = nullptr;
    void (*SetLogFunction)(void*, LogFunction, void*) = nullptr;
    void (*SetReConnectStateCallbackFunc)(void*, void (*)(int, int)) = nullptr;
    void (*SetReConnectStateCallbackFuncEx)(void*, void (*)(int, int, void*), void*) = nullptr;
    int (*GetThreadNumber)(void*) = nullptr;
    int (*GetListenIP)(void*, char*, int) = nullptr;
    int (*GetListenPort)(void*) = nullptr;
    void (*EnforceGateway)(void*) = nullptr;
    char* (*GetPeerName)(void*) = nullptr;
    void (*SetEncKey)(void*, char*, int) = nullptr;
    int (*StartWait)(void*, int) = nullptr;
    int (*StopWait)(void*) = nullptr;
    int (*GetSocketFD)(void*) = nullptr;
    int (*TSS)(void*, int) = nullptr;
    int (*SetOpt)(void*, int, int, void*, int) = nullptr;
    int (*GetOpt)(void*, int, int, void*, int) = nullptr;
    void (*SetDelegate)(void*, DelegateFunction) = nullptr;
    int (*GetRErrorCode)(void*) = nullptr;
    void (*SetLogBlankType)(void*, int) = nullptr;
    // Space-separated names that did not resolve, or dlerror's text when the open itself failed.
    std::string missing;

    // Each slot takes its function type from its own declaration, so one template serves every
    // export.
    template <typename F>
    void bind(F& slot, const char* name)
    {
        // Only a null result counts as unresolved.
        slot = reinterpret_cast<F>(dlsym(handle, name));
        if (!slot)
            missing += std::string(missing.empty() ? "" : " ") + name;
    }

    // Opens the library; `missing` lists the names that did not resolve.
    explicit Library(const std::string& path)
    {
        // RTLD_NOW resolves every reference when the library loads; RTLD_LOCAL keeps its symbols
        // out of the global lookup scope.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror's text goes into `missing`, so the same `missing.empty()` check reports a
            // failed open as well as names that did not resolve.
            missing = dlerror();
            return;
        }
        bind(GetPD4Net, "GetPD4Net");
        bind(DeletePD4Net, "DeletePD4Net");
        bind(MakeSession, "MakeSession");
        bind(MakeSessionEx, "MakeSessionEx");
        bind(CloseSession, "CloseSession");
        bind(Write, "Write");
        bind(WriteExact, "WriteExact");
        bind(Read, "Read");
        bind(ReadExact, "ReadExact");
        bind(IsReadable, "IsReadable");
        bind(GetConnectPath, "GetConnectPath");
        bind(GetConnectType, "GetConnectType");
        bind(GetTunnelStatus, "GetTunnelStatus");
        bind(SetMsgHandle, "SetMsgHandle");
        bind(SetLogFunction, "SetLogFunction");
        bind(SetReConnectStateCallbackFunc, "SetReConnectStateCallbackFunc");
        bind(SetReConnectStateCallbackFuncEx, "SetReConnectStateCallbackFuncEx");
        bind(GetThreadNumber, "GetThreadNumber");
        bind(GetListenIP, "GetListenIP");
        bind(GetListenPort, "GetListenPort");
        bind(EnforceGateway, "EnforceGateway");
        bind(GetPeerName, "GetPeerName");
        bind(SetEncKey, "SetEncKey");
        bind(StartWait, "StartWait");
        bind(StopWait, "StopWait");
        bind(GetSocketFD, "GetSocketFD");
        bind(TSS, "TSS");
        bind(SetOpt, "SetOpt");
        bind(GetOpt, "GetOpt");
        bind(SetDelegate, "SetDelegate");
        bind(GetRErrorCode, "GetRErrorCode");
        bind(SetLogBlankType, "SetLogBlankType");
    }
    // The library stays loaded for the rest of the process, as the program
    // keeps it: its process-wide objects live as long as their library.
    ~Library() = default;
    // Copying is deleted, so each opened handle has exactly one owner.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

} // namespace foreign
