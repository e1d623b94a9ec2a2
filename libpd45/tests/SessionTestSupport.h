// Shared pieces of the session tests: records for MakeSessionEx, a raw
// connect, a log sink, thread counts, a host and viewer pair on the tunnel,
// a transfer both ways, the block stream's cipher as a peer computes it,
// and the fixture of the tests against the gateway double.
#pragma once

#include "LoweredCeilings.h"
#include "NonBufferingNet.h"
#include "ZKNet4.h"

#include "TestHarness.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pd45test {

template <size_t N>
inline void put(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A viewer (1001) or host (1002) login for the gateway at 127.0.0.1:port.
inline _tagSERVERLOGININFO_IN loginFor(int product, const std::string& guid, int port, int commMode, int channel = 0)
{
    _tagSERVERLOGININFO_IN login{};
    login.product = product;
    put(login.GUID, guid);
    put(login.userID, "user-7");
    put(login.companyID, "company-3");
    put(login.gatewayAddr, "127.0.0.1");
    login.gatewayPort = port;
    login.vhubTimeout = 5;
    login.commMode = commMode;
    login.channelType = channel;
    return login;
}

// The address a test's listener takes for 127.0.0.2: a loopback address of
// this process's own. A port that was free on 127.0.0.1 a moment ago may
// since have gone to another test process listening on a shared address,
// never to one on an address only this process uses. Any other address is
// kept (127.0.0.1 stays: a host never dials it).
inline std::string ownAddress(const std::string& address)
{
    if (address != "127.0.0.2")
        return address;
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + (pid >> 8) % 254) + "." + std::to_string(pid & 0xFF) + ".2";
}

// A TCP port free on `address` now, for a listener the library opens there
// later. A port picked free on 127.0.0.1 may still be held on the
// listener's own address by a line of an earlier round of the same process
// (TIME_WAIT on the address only this process uses): the library's port
// check then refuses it and nothing listens.
inline int freeTcpPortOn(const std::string& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    int port = -1;
    if (fd >= 0 && inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A plain TCP connection to ip:port; -1 when refused.
inline int connectTo(const char* ip, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int taskCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Waits (bounded) until the count comes back to `expected`; the last count.
inline int settle(const std::function<int()>& count, int expected,
                  std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int n = count();
    while (n != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = count();
    }
    return n;
}

// A log function that only counts its lines: the count says which of two
// functions got them.
struct LineCounter {
    std::atomic<int> lines{0};
    static bool count(void* user, int, const char*, ...)
    {
        static_cast<LineCounter*>(user)->lines.fetch_add(1);
        return true;
    }
};

// Collects the lines a session logs through the host log function.
struct LogSink {
    std::mutex lock;
    std::vector<std::string> lines;

    static bool capture(void* user, int, const char* format, ...)
    {
        char line[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        auto* self = static_cast<LogSink*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.emplace_back(line);
        return true;
    }
    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> hold(lock);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count(needle) == 0) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};

// Reconnect-state callbacks of one session, in order.
struct StateRecorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> states;

    static void callback(int, int state, void* user)
    {
        auto* self = static_cast<StateRecorder*>(user);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->states.push_back(state);
        }
        self->changed.notify_all();
    }
    size_t count(int state)
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<size_t>(std::count(states.begin(), states.end(), state));
    }
    bool waitCount(int state, size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] {
            return static_cast<size_t>(std::count(states.begin(), states.end(), state)) >= n;
        });
    }
    std::vector<int> all()
    {
        std::lock_guard<std::mutex> hold(lock);
        return states;
    }
};

inline bool waitForStatus(CZKNet4& s, int status, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (s.GetTunnelStatus() != status) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The reconnect status a session reads (option 11002).
inline int reconnectStatus(CZKNet4& session)
{
    int32_t value = -1;
    session.GetOpt(11000, 11002, &value, 4);
    return value;
}

inline void setTime(CZKNet4& session, int id, int64_t seconds)
{
    ASSERT_EQ(session.SetOpt(9000, id, &seconds, 8), 0) << id;
}

// A viewer and a host on the tunnel through the gateway double, with short
// reconnect times on the viewer (the host gets its own from it).
struct TunnelPair {
    // The sessions log and call back until they are gone: they go first.
    LogSink viewerLog;
    LogSink hostLog;
    StateRecorder viewerStates;
    StateRecorder hostStates;
    CZKNet4 viewer;
    CZKNet4 host;
    // Runs once the sinks and recorders above are registered, before the
    // sessions are made: a test registers callbacks of its own there.
    std::function<void(CZKNet4& viewer, CZKNet4& host)> beforeMake;

    // first: the pause before a re-login (both sides); wait: how long a
    // reconnection may take; line: seconds of silence before the line
    // check asks for one; recover: how much longer the resume may take.
    void open(int port, const std::string& guid, int comm, int64_t first = 0, int64_t wait = 30, int64_t line = 6,
              bool nonBlock = false, int channel = 0, int64_t recover = 10)
    {
        ASSERT_NO_FATAL_FAILURE(make(port, guid, comm, first, wait, line, nonBlock, channel, recover));
        ASSERT_TRUE(waitForStatus(viewer, 40404, std::chrono::seconds(20))) << viewerLog.all();
        ASSERT_TRUE(waitForStatus(host, 40404, std::chrono::seconds(20))) << hostLog.all();
    }
    // Both sessions made (their logins done), the path not yet settled.
    void make(int port, const std::string& guid, int comm, int64_t first = 0, int64_t wait = 30, int64_t line = 6,
              bool nonBlock = false, int channel = 0, int64_t recover = 10)
    {
        if (nonBlock) {
            int32_t on = 1;
            ASSERT_EQ(viewer.SetOpt(11000, 11001, &on, 4), 0);
            ASSERT_EQ(host.SetOpt(11000, 11001, &on, 4), 0);
        }
        viewer.SetLogFunction(LogSink::capture, &viewerLog);
        host.SetLogFunction(LogSink::capture, &hostLog);
        viewer.SetReConnectStateCallbackFuncEx(StateRecorder::callback, &viewerStates);
        host.SetReConnectStateCallbackFuncEx(StateRecorder::callback, &hostStates);
        setTime(viewer, 9001, wait);
        setTime(viewer, 9002, recover);
        setTime(viewer, 9003, wait);
        setTime(viewer, 9004, recover);
        setTime(viewer, 9005, line);
        setTime(viewer, 9006, first);
        setTime(viewer, 9007, 1);
        setTime(viewer, 9008, first);
        setTime(viewer, 9009, 1);
        setTime(viewer, 9010, 1);
        setTime(viewer, 9011, 1);
        if (beforeMake)
            beforeMake(viewer, host);
        _tagNETWORKINFO_IN viewerNet{};
        put(viewerNet.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, comm, channel), viewerNet), 0) << viewerLog.all();
        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        host.EnforceGateway();
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, guid, port, comm, channel), hostNet), 0) << hostLog.all();
    }
    // Both sides reconnected n times.
    bool reconnected(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return viewerStates.waitCount(2, n, limit) && hostStates.waitCount(2, n, limit);
    }
};

// The cipher key of the block stream as a peer computes it from the
// session identifier: SHA-256 of the first 64 bytes of the zero-padded
// 128-byte GUID field, as lower-case hex, the first 32 characters
// scrambled (XOR 0x5A, then complement).
inline std::string independentKey(const char* guid)
{
    unsigned char field[128] = {};
    std::memcpy(field, guid, std::min<size_t>(std::strlen(guid), sizeof field));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(field, 64, digest);
    char hex[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string key(hex, 32);
    for (char& c : key)
        c = static_cast<char>(~(static_cast<unsigned char>(c) ^ 0x5A));
    return key;
}

// AES-256-ECB without padding, by OpenSSL.
inline std::string aes256Ecb(const std::string& key, const std::string& plain, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

inline std::string sha256(const std::string& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

// Writes `data` through one session in pieces while the other reads it;
// the bytes the reader got (shorter when a read failed). `nonBlockFrom`:
// the writer is in non-block mode, where -10 says its bytes were kept for
// later.
inline std::string transfer(CZKNet4& from, CZKNet4& to, const std::string& data, bool nonBlockFrom = false)
{
    std::string got;
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        while (got.size() < data.size()) {
            const int n = to.Read(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0)
                break;
            got.append(buffer.data(), static_cast<size_t>(n));
        }
    });
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min<size_t>(40000, data.size() - done);
        const int rc = from.Write(const_cast<char*>(data.data() + done), static_cast<int>(n));
        if (rc != 0 && !(nonBlockFrom && rc == -10))
            break;
        done += n;
    }
    reader.join();
    return got;
}

// The fixture of the tests against the gateway double: a short echo
// period, the thread count before the sessions start, and the check that
// every thread of the sessions has ended.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override { CNonBufferingNet::SetEchoIntervalMs(200); }
    void baseline() { tasks_ = taskCount(); }
    void expectNoThreadLeft()
    {
        EXPECT_EQ(settle(taskCount, tasks_), tasks_) << "threads of the sessions are still running";
    }
    int tasks_ = 0;
};

} // namespace pd45test
