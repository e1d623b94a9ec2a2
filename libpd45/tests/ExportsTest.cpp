// What libpd45.so exports, and that it keeps its own copies of the names it
// shares with libzkbasenet when both are loaded into one process.
#include "ForeignHost.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// Joins the bundle's `lib` directory with a file name, so every test here opens the same built
// libraries.
std::filesystem::path library(const char* name) { return bundleDir() / "lib" / name; }

// Turns an exported name into readable C++ form. A plain C name does not demangle (nonzero status,
// null result), so it comes back unchanged; that is how the plain names below still match their
// set.
std::string demangle(const std::string& name)
{
    // `__cxa_demangle` writes 0 here only on success.
    int status = 0;
    // With a null buffer the result is allocated with malloc and belongs to the caller.
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 && out ? out : name;
    // The buffer is freed only after it has been copied into `text`; `free(nullptr)` does nothing
    // when demangling failed.
    std::free(out);
    return text;
}

// Every defined dynamic symbol must be either one of the plain names or belong to one of the
// listed classes, and every plain name must be present.
TEST(Pd45Exports, ExactlyTheInterface)
{
    TempDir dir("pd45-nm");
    ChildProcess::Options options;
    options.stdoutFile = dir / "symbols";
    options.stderrFile = dir / "err";
    // `nm -D --defined-only` prints one "address kind name" triple per defined dynamic symbol,
    // which the loop below reads back three words at a time.
    ChildProcess nm({"nm", "-D", "--defined-only", library("libpd45.so").string()}, options);
    // Waiting at most 30 s keeps a stuck `nm` from hanging the test; an empty result means it did
    // not finish.
    const auto status = nm.wait(30s);
    ASSERT_TRUE(status.has_value());
    // On a nonzero exit, nm's error output is attached to the failure.
    ASSERT_EQ(*status, 0) << readFile(dir / "err").value_or("");

    const std::set<std::string> plain = {
        "ConnectProxyForRelay", "ConnectProxyForRelayEx", "ConnectProxyAndPost", "ConnectProxyAndPostEx",
        "HTTPNTLMAuthRequest", "HTTPNTLMAuthResponse", "NTLMHashPassword", "NTLM2HashPassword", "NTLM2CalcResponse",
        "debugModeSet", "unicode", "uppercase", "lowercase", "newmem", "printmem", "printuc", "ToBase64",
        "FromBase64", "DigestCalcHA1", "DigestCalcResponse", "CvtHex", "InitMD4Ctx", "ProcessMD4Bytes",
        "MD4ProcessBlock", "FinishMD4Ctx", "ReadMD4Ctx", "MD4Buffer", "InitMD5Ctx", "ProcessMD5Bytes",
        "ProcessMD5Block", "FinishMD5Ctx", "ReadMD5Ctx", "md5_starts", "md5_update", "md5_process", "md5_finish",
        "HashMemMD5", "memxor", "GLDesSetKey", "GLDesEcbCrypt", "decBitCrossWise", "clientHello", "clientAns",
        "server_hello", "server_ans", "checkerror", "ErrorCheck", "TalmError", "TraceDebug", "OutPutException",
        "GetRootDrive",
        // the session interface
        "GetPD4Net", "DeletePD4Net", "MakeSession", "MakeSessionEx", "CloseSession", "Write", "WriteExact", "Read",
        "ReadExact", "IsReadable", "GetConnectPath", "GetConnectType", "GetTunnelStatus", "SetMsgHandle",
        "SetLogFunction", "SetReConnectStateCallbackFunc", "SetReConnectStateCallbackFuncEx", "GetThreadNumber",
        "GetListenIP", "GetListenPort", "EnforceGateway", "GetPeerName", "SetEncKey", "StartWait", "StopWait",
        "GetSocketFD", "TSS", "SetOpt", "GetOpt", "SetDelegate", "GetRErrorCode", "SetLogBlankType", "_zkinstance",
        "ZKNET_VER"};
    // Class members are matched by the prefix of their demangled text, so any method, vtable or
    // typeinfo of these classes passes without being listed.
    const char* classes[] = {"CHttpAuth::", "ZKLog::", "IZKLog::", "vtable for ZKLog", "vtable for IZKLog",
                             "typeinfo for ZKLog", "typeinfo for IZKLog", "typeinfo name for ZKLog",
                             "typeinfo name for IZKLog"};
    std::set<std::string> seen;
    std::istringstream lines(readFile(dir / "symbols").value_or(""));
    std::string address, kind, name;
    // Reading stops at the first line that does not split into three words.
    while (lines >> address >> kind >> name) {
        // Absolute symbols ("A") are skipped, so the version node is neither allowed nor required.
        if (kind == "A")   // the version node
            continue;
        const std::string text = demangle(name);
        bool known = plain.count(name) > 0;
        for (const char* prefix : classes)
            known = known || text.rfind(prefix, 0) == 0;
        EXPECT_TRUE(known) << "unexpected export " << text;
        // `seen` keeps the raw name, because the plain set is compared with names as nm printed
        // them.
        seen.insert(name);
    }
    for (const auto& want : plain)
        EXPECT_TRUE(seen.count(want)) << "missing export " << want;
}

// Both libraries define the handshake functions. Loaded together, libpd45 must resolve them to its
// own code rather than binding to libzkbasenet's global copies.
TEST(Pd45Exports, KeepsItsOwnCopiesBesideTheBaseSocketLibrary)
{
    // The base socket library first and global, as the program loads it.
    void* base = dlopen(library("libzkbasenet.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(base, nullptr) << dlerror();
    // Loaded local and second, so only a lookup through this handle can reach libpd45's
    // definitions.
    void* pd45 = dlopen(library("libpd45.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pd45, nullptr) << dlerror();
    for (const char* name : {"clientHello", "clientAns", "server_hello", "server_ans"}) {
        SCOPED_TRACE(name);
        void* ours = dlsym(pd45, name);
        void* theirs = dlsym(base, name);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(theirs, nullptr);
        // Equal addresses would mean the lookup through libpd45 landed on the base library's copy.
        EXPECT_NE(ours, theirs);
        Dl_info info{};
        ASSERT_NE(dladdr(ours, &info), 0);
        // `dladdr` names the object that contains the address, which proves where the function
        // lives.
        EXPECT_NE(std::string(info.dli_fname).find("libpd45.so"), std::string::npos);
        // The two copies must hold the same bytes over the compared length; only the length
        // differs for `server_hello`.
        EXPECT_EQ(std::memcmp(ours, theirs, std::strcmp(name, "server_hello") == 0 ? 1184 : 102), 0);
    }
    // A call into libpd45 runs libpd45's code.
    using Md4 = void (*)(const void*, size_t, unsigned char*);
    // The function is called through a pointer type written here from its interface alone.
    auto md4 = reinterpret_cast<Md4>(dlsym(pd45, "MD4Buffer"));
    ASSERT_NE(md4, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(md4), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libpd45.so"), std::string::npos);
    unsigned char out[16];
    md4("abc", 3, out);
    // Only the first and last of the 16 digest bytes are checked.
    EXPECT_EQ(out[0], 0xa4);
    EXPECT_EQ(out[15], 0x9d);
    // Closed in the reverse order of opening.
    dlclose(pd45);
    dlclose(base);
}

// A host that knows libpd45 only from its interface: every export resolves
// by name, and records laid out here byte by byte at their offsets reach
// the library field by field (seen in its log lines and getters).
// The library logs from its own threads too (the stand-alone accept thread).
std::mutex linesMutex;
// Filled by `capture` and read by `logged` and `noLines`, from the test thread and the library's
// own threads. Every access goes through `linesMutex`.
std::vector<std::string> lines;
// Matches the library's log callback type. The user pointer is ignored, so any non-null user works
// the same. Each line is formatted into a 2048-byte buffer, where vsnprintf cuts longer lines
// short.
bool capture(void*, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
    // Returns true for every line.
    return true;
}

// True when any captured line contains `text` anywhere in it, not only as a whole line.
bool logged(const std::string& text)
{
    std::lock_guard lock(linesMutex);
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void clearLines()
{
    std::lock_guard lock(linesMutex);
    lines.clear();
}

bool noLines()
{
    std::lock_guard lock(linesMutex);
    return lines.empty();
}

TEST(Pd45Exports, ForeignHostReachesEveryExport)
{
    // Opens libpd45 through the interface-only host. `missing` is empty only when the open
    // succeeded and every bound name resolved.
    foreign::Library pd45(library("libpd45.so").string());
    ASSERT_TRUE(pd45.missing.empty()) << "not resolved: " << pd45.missing;
    // These data exports are not bound by `Library`, so they are looked up directly.
    for (const char* name : {"_zkinstance", "checkerror", "ErrorCheck", "TalmError", "ZKNET_VER"})
        EXPECT_NE(dlsym(pd45.handle, name), nullptr) << name;
    const auto* version = static_cast<const unsigned char*>(dlsym(pd45.handle, "ZKNET_VER"));
    ASSERT_NE(version, nullptr);
    // The first 256 bytes of `ZKNET_VER` must all be zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version), 256), std::string(256, '\0'));
    // Both exports are read as pointer variables. `checkerror` must be set once an object exists,
    // and `_zkinstance` after a session has been made.
    auto** checkerror = static_cast<void**>(dlsym(pd45.handle, "checkerror"));
    auto** zkinstance = static_cast<void**>(dlsym(pd45.handle, "_zkinstance"));

    // The record of MakeSessionEx, remote-desktop product: nothing is
    // opened, the fields show in the log.
    void* h = pd45.GetPD4Net();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(*checkerror, nullptr);
    // A non-null user enables the callback, in contrast with the null user further down.
    pd45.SetLogFunction(h, capture, &lines);
    foreign::LoginEx login;
    login.putInt(foreign::loginEx::product, 1005);
    login.putText(foreign::loginEx::guid, 128, "{0123456789-golden}");
    login.putInt(foreign::loginEx::gatewayPort, 7007);
    login.putInt(foreign::loginEx::commMode, 2);
    login.putInt(foreign::loginEx::channelType, 4);
    foreign::NetworkEx network;
    network.putText(foreign::networkEx::proxyAddr, 128, "10.9.8.7");
    network.putInt(foreign::networkEx::proxyPort, 3128);
    // Returning 0 here opens no connection; the check is on the fields showing up in the log lines
    // below.
    EXPECT_EQ(pd45.MakeSessionEx(h, login, network), 0);
    EXPECT_TRUE(logged("[ZKNet45 Ex - 0123] - Gateway Address=[], Gateway Port=[7007], proxyIP=[10.9.8.7]"));
    EXPECT_TRUE(logged("Init Info : GUID=[{0123456789-golden}], Channel=[4], CommMode=[2]"));
    EXPECT_TRUE(logged("RDesktop mode."));
    char buf[64] = {};
    // Read on an object with no connection gives -999.
    EXPECT_EQ(pd45.Read(h, buf, 8), -999);
    EXPECT_EQ(pd45.GetConnectPath(h), -1);
    int32_t mode = 10;
    // After the SetOpt call, GetOpt 6000/6001 has to overwrite the 10 in `mode` with 0.
    EXPECT_EQ(pd45.SetOpt(h, 3000, 3001, &mode, 4), 0);
    EXPECT_EQ(pd45.GetOpt(h, 6000, 6001, &mode, 4), 0);
    EXPECT_EQ(mode, 0);
    pd45.DeletePD4Net(h);

    // A stand-alone viewer from the same record: address and port land
    // where the listener is.
    const int port = freeTcpPort();
    clearLines();
    h = pd45.GetPD4Net();
    pd45.SetLogFunction(h, capture, nullptr);   // a null user mutes it
    // The record is reused: product and channel are overwritten, while GUID, gateway port and comm
    // mode keep the values from the first case.
    login.putInt(foreign::loginEx::product, 1001);
    login.putInt(foreign::loginEx::channelType, 0);
    foreign::NetworkEx viewerNet;
    viewerNet.putText(foreign::networkEx::viewerAddr, 128, "127.0.0.1");
    viewerNet.putInt(foreign::networkEx::viewerPort, port);
    ASSERT_EQ(pd45.MakeSessionEx(h, login, viewerNet), 0);
    EXPECT_TRUE(noLines());
    EXPECT_EQ(pd45.GetListenIP(h, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_GE(pd45.GetListenPort(h), port);
    EXPECT_EQ(pd45.GetConnectPath(h), 43002);
    EXPECT_EQ(pd45.GetConnectType(h), 1);
    EXPECT_EQ(pd45.GetTunnelStatus(h), 40402);
    EXPECT_EQ(pd45.GetThreadNumber(h), 1);
    EXPECT_STREQ(pd45.GetPeerName(h), "unknown");
    EXPECT_EQ(pd45.GetSocketFD(h), -1);
    // The calls from here to `SetDelegate`, most with null callbacks, run against an idle
    // listener; each must come back, and those with results give the values checked.
    EXPECT_EQ(pd45.StartWait(h, 1), 0);
    EXPECT_EQ(pd45.StopWait(h), 0);
    EXPECT_EQ(pd45.TSS(h, 0), -1);
    EXPECT_LT(pd45.IsReadable(h, 0, 0), 0);
    EXPECT_EQ(pd45.ReadExact(h, buf, 4, 0, 0), -3);
    EXPECT_NE(pd45.Write(h, buf, 4), 0);
    pd45.SetMsgHandle(h, nullptr, 0);
    pd45.SetReConnectStateCallbackFunc(h, nullptr);
    pd45.SetReConnectStateCallbackFuncEx(h, nullptr, nullptr);
    pd45.EnforceGateway(h);
    char key[] = "key";
    pd45.SetEncKey(h, key, 3);
    pd45.SetDelegate(h, nullptr);
    EXPECT_NE(*zkinstance, nullptr);
    // Only a lower bound is checked on the last error code.
    EXPECT_GE(pd45.GetRErrorCode(h), 30000);
    EXPECT_EQ(pd45.CloseSession(h), 0);
    // CloseSession moves the tunnel status from 40402 to 40403 before the object is deleted.
    EXPECT_EQ(pd45.GetTunnelStatus(h), 40403);
    pd45.DeletePD4Net(h);

    // The older records, with the three option values in front; masking
    // by the process-wide blank type.
    clearLines();
    h = pd45.GetPD4Net();
    pd45.SetLogFunction(h, capture, &lines);
    // Blank type 2 masks the GUID in log lines: its 19 characters come out as 19 asterisks in the
    // line checked below.
    pd45.SetLogBlankType(h, 2);
    foreign::RnOpt option;
    // The first of the three option values is set to 1; the other two stay zero.
    option.putInt(0, 1);
    foreign::LoginOld older;
    older.putInt(foreign::loginOld::product, 1001);
    older.putText(foreign::loginOld::guid, 128, "{0123456789-golden}");
    older.putInt(foreign::loginOld::commMode, 0);
    foreign::NetworkOld olderNet;
    // The older record has only 16 bytes for the address, and putText leaves them zero-terminated.
    olderNet.putText(foreign::networkOld::viewerIp, 16, "127.0.0.1");
    olderNet.putInt(foreign::networkOld::viewerPort, port);
    ASSERT_EQ(pd45.MakeSession(h, option, older, olderNet), 0);
    EXPECT_TRUE(logged("[ZKNet45 CN - 0123456789] - Info : GUID=[*******************], CommMode=[0]"));
    EXPECT_EQ(pd45.GetListenIP(h, buf, sizeof buf), 9);
    EXPECT_GE(pd45.GetListenPort(h), port);
    // Set back to 0 before the object is deleted, since the blank type is process-wide and would
    // otherwise mask the logs of later tests.
    pd45.SetLogBlankType(h, 0);
    pd45.DeletePD4Net(h);
    // The test requires a null handle to be accepted.
    pd45.DeletePD4Net(nullptr);
}

} // namespace
