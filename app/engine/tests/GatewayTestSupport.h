// Shared pieces of the gateway tests: the stand-in libraries built beside
// the tests (tests/stubs), a handle on their recorded state, and the system
// proxy settings the checks are given.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/ProxyModule.h"

namespace gatewaytest {

// No system proxy and no stored credentials.
inline ProxyModule::Environment noProxy()
{
    ProxyModule::Environment env;
    env.readSettings = [] { return curalis::proxy::SystemProxySettings{}; };
    env.findCredentials = [](const std::string&, int, bool) { return curalis::proxy::StoredCredentials{}; };
    return env;
}

// A system HTTP proxy at 127.0.0.1:port, with these stored credentials.
inline ProxyModule::Environment httpProxyAt(int port, curalis::proxy::StoredCredentials stored = {})
{
    ProxyModule::Environment env = noProxy();
    env.readSettings = [port] {
        curalis::proxy::SystemProxySettings s;
        s.HTTPEnable = true;
        s.HTTPProxy = "127.0.0.1";
        s.HTTPPort = port;
        return s;
    };
    env.findCredentials = [stored](const std::string&, int, bool) { return stored; };
    return env;
}

// Full path of a stand-in library, e.g. stubLibrary("curalis_stub_pd45").
inline std::string stubLibrary(const std::string& name)
{
    const char* dir = std::getenv("CURALIS_TEST_STUB_DIR");
    return std::string(dir ? dir : ".") + "/lib" + name + ".so";
}

// The recorded state of a libpd45 stand-in (opened once more by path, which
// gives the same image the binding loaded).
class Pd45Stub {
public:
    explicit Pd45Stub(const std::string& name = "curalis_stub_pd45") : path_(stubLibrary(name))
    {
        handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) ADD_FAILURE() << ::dlerror();
        else reset();
    }
    ~Pd45Stub()
    {
        if (handle_) ::dlclose(handle_);
    }
    Pd45Stub(const Pd45Stub&) = delete;
    Pd45Stub& operator=(const Pd45Stub&) = delete;

    const std::string& path() const { return path_; }
    void reset() { fn<void (*)()>("stub_reset")(); }
    // The calls so far, one name a line.
    std::string calls() { return text("stub_calls"); }
    std::string io() { return text("stub_io"); }
    std::string options() { return text("stub_options"); }
    std::string written()
    {
        auto get = fn<int (*)(char*, int)>("stub_written");
        std::string out(static_cast<std::size_t>(get(nullptr, 0)), '\0');
        get(out.data(), static_cast<int>(out.size()));
        return out;
    }
    // The bytes of the last records MakeSessionEx received.
    std::vector<unsigned char> login()
    {
        std::vector<unsigned char> l(1548), n(528);
        fn<void (*)(unsigned char*, unsigned char*)>("stub_records")(l.data(), n.data());
        return l;
    }
    std::vector<unsigned char> network()
    {
        std::vector<unsigned char> l(1548), n(528);
        fn<void (*)(unsigned char*, unsigned char*)>("stub_records")(l.data(), n.data());
        return n;
    }
    void makeSession(int result, int delayMs = 0) { fn<void (*)(int, int)>("stub_make_session")(result, delayMs); }
    int logResult() { return fn<int (*)()>("stub_log_result")(); }
    void setInput(const std::string& bytes)
    {
        fn<void (*)(const char*, int)>("stub_set_input")(bytes.data(), static_cast<int>(bytes.size()));
    }
    void failWrite(int call) { fn<void (*)(int)>("stub_fail_write")(call); }
    void failSetOpt(int call, int value) { fn<void (*)(int, int)>("stub_fail_set_opt")(call, value); }
    void getOpt(std::int64_t value, int failCall = 0) { fn<void (*)(std::int64_t, int)>("stub_get_opt")(value, failCall); }

private:
    template <typename F>
    F fn(const char* name)
    {
        void* symbol = handle_ ? ::dlsym(handle_, name) : nullptr;
        if (!symbol) throw std::runtime_error(std::string("stub function missing: ") + name);
        return reinterpret_cast<F>(symbol);
    }
    std::string text(const char* name)
    {
        auto get = fn<int (*)(char*, int)>(name);
        std::string out(static_cast<std::size_t>(get(nullptr, 0)) + 1, '\0');
        get(out.data(), static_cast<int>(out.size()));
        out.pop_back();
        return out;
    }

    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace gatewaytest
