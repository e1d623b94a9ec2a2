// What libpd45.so exports, and that it keeps its own copies of the names it
// shares with libzkbasenet when both are loaded into one process.
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <string>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

std::filesystem::path library(const char* name) { return bundleDir() / "lib" / name; }

std::string demangle(const std::string& name)
{
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

TEST(Pd45Exports, ExactlyTheInterface)
{
    TempDir dir("pd45-nm");
    ChildProcess::Options options;
    options.stdoutFile = dir / "symbols";
    options.stderrFile = dir / "err";
    ChildProcess nm({"nm", "-D", "--defined-only", library("libpd45.so").string()}, options);
    const auto status = nm.wait(30s);
    ASSERT_TRUE(status.has_value());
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
        "GetRootDrive"};
    const char* classes[] = {"CHttpAuth::", "ZKLog::", "IZKLog::", "vtable for ZKLog", "vtable for IZKLog",
                             "typeinfo for ZKLog", "typeinfo for IZKLog", "typeinfo name for ZKLog",
                             "typeinfo name for IZKLog"};
    std::set<std::string> seen;
    std::istringstream lines(readFile(dir / "symbols").value_or(""));
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        if (kind == "A")   // the version node
            continue;
        const std::string text = demangle(name);
        bool known = plain.count(name) > 0;
        for (const char* prefix : classes)
            known = known || text.rfind(prefix, 0) == 0;
        EXPECT_TRUE(known) << "unexpected export " << text;
        seen.insert(name);
    }
    for (const auto& want : plain)
        EXPECT_TRUE(seen.count(want)) << "missing export " << want;
}

TEST(Pd45Exports, KeepsItsOwnCopiesBesideTheBaseSocketLibrary)
{
    // The base socket library first and global, as the program loads it.
    void* base = dlopen(library("libzkbasenet.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(base, nullptr) << dlerror();
    void* pd45 = dlopen(library("libpd45.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pd45, nullptr) << dlerror();
    for (const char* name : {"clientHello", "clientAns", "server_hello", "server_ans"}) {
        SCOPED_TRACE(name);
        void* ours = dlsym(pd45, name);
        void* theirs = dlsym(base, name);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(theirs, nullptr);
        EXPECT_NE(ours, theirs);
        Dl_info info{};
        ASSERT_NE(dladdr(ours, &info), 0);
        EXPECT_NE(std::string(info.dli_fname).find("libpd45.so"), std::string::npos);
        EXPECT_EQ(std::memcmp(ours, theirs, std::strcmp(name, "server_hello") == 0 ? 1184 : 102), 0);
    }
    // A call into libpd45 runs libpd45's code.
    using Md4 = void (*)(const void*, size_t, unsigned char*);
    auto md4 = reinterpret_cast<Md4>(dlsym(pd45, "MD4Buffer"));
    ASSERT_NE(md4, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(md4), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libpd45.so"), std::string::npos);
    unsigned char out[16];
    md4("abc", 3, out);
    EXPECT_EQ(out[0], 0xa4);
    EXPECT_EQ(out[15], 0x9d);
    dlclose(pd45);
    dlclose(base);
}

} // namespace
