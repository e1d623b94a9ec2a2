// libpd45 gateway sessions through the gateway double on loopback, in one
// run: the host's 64 KiB writes reaching the viewer over a plain gateway
// session (no tunnel: the limit the tunnel is held against) and over the
// reconnecting tunnel, each timed after an untimed warm-up of 2 MiB; and the time from a cut of the line to the first
// data the viewer reads after the reconnection, with the shortest
// reconnect options (no pause before a re-login or after a failed one).
#include "GatewayServer.h"
#include "NonBufferingNet.h"
#include "StreamBench.h"
#include "ZKNet4.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace curalis_bench;
using namespace curalis::testing::gateway;
using Clock = std::chrono::steady_clock;

template <size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

_tagSERVERLOGININFO_IN loginFor(int product, const std::string& guid, int port, int comm)
{
    _tagSERVERLOGININFO_IN login{};
    login.product = product;
    put(login.GUID, guid);
    put(login.userID, "bench-user");
    put(login.companyID, "bench-company");
    put(login.gatewayAddr, "127.0.0.1");
    login.gatewayPort = port;
    login.vhubTimeout = 5;
    login.commMode = comm;
    return login;
}

bool waitTunnel(CZKNet4& s)
{
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (s.GetTunnelStatus() != 40404) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool quietLog(void*, int, const char*, ...) { return true; }

// A viewer and a host of one session through the double's relay.
struct Session {
    GatewayServer gateway;
    CZKNet4 viewer;
    CZKNet4 host;
    bool ok = false;

    Session(int comm, const std::string& guid)
    {
        const int port = gateway.Start();
        if (port <= 0)
            return;
        viewer.SetLogFunction(quietLog, this);
        host.SetLogFunction(quietLog, this);
        // No pause before a re-login nor after a failed one (the host takes
        // its own two from the viewer at the path handshake).
        for (int id : {9006, 9007, 9008, 9009}) {
            int64_t none = 0;
            viewer.SetOpt(9000, id, &none, 8);
        }
        _tagNETWORKINFO_IN viewerNet{};
        put(viewerNet.viewerAddr, "127.0.0.1");
        if (viewer.MakeSessionEx(loginFor(1001, guid, port, comm), viewerNet) != 0)
            return;
        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        host.EnforceGateway();
        if (host.MakeSessionEx(loginFor(1002, guid, port, comm), hostNet) != 0)
            return;
        ok = waitTunnel(viewer) && waitTunnel(host);
    }
    ~Session()
    {
        host.CloseSession();
        viewer.CloseSession();
    }
};

void sessionThroughput(benchmark::State& state, int comm)
{
    Session session(comm, comm ? "{bench-tunnel}" : "{bench-plain}");
    if (!session.ok) {
        state.SkipWithError("session not settled");
        return;
    }
    Drain drain([&session](char* b, int n) { return session.viewer.Read(b, n); });
    auto write = [&session](const char* b, int n) { return session.host.Write(const_cast<char*>(b), n) == 0; };
    // Warm-up, untimed, alike for both sessions: 2 MiB, past the tunnel's
    // first checkpoint. Its answer waits until the host's protocol reader
    // has started (some 0.8 s after the tunnel settled, as the library
    // paces its threads), a one-off cost of the session's start that is
    // not throughput.
    const std::vector<char> warm(kChunk, 'w');
    constexpr int warmChunks = 32;
    constexpr long long warmBytes = static_cast<long long>(warmChunks) * kChunk;
    bool warmed = true;
    for (int i = 0; i < warmChunks && warmed; ++i)
        warmed = write(warm.data(), kChunk);
    if (!warmed || !drain.waitFor(warmBytes))
        state.SkipWithError("warm-up failed");
    else
        stream(state, write, drain, kChunk, warmBytes);
    session.host.CloseSession();
    session.viewer.CloseSession();
    drain.join();
}

// Cut to resumed data: each iteration lets the line settle, cuts the
// relayed line and writes 1000 bytes on the host; its time runs from the cut
// until the viewer has read them.
constexpr auto kSettle = std::chrono::milliseconds(1500);

void cutToResumedData(benchmark::State& state)
{
    Session session(2, "{bench-cut}");
    if (!session.ok) {
        state.SkipWithError("session not settled");
        return;
    }
    std::atomic<long long> received{0};
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        for (;;) {
            const int n = session.viewer.Read(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0)
                break;
            received.fetch_add(n);
        }
    });
    std::vector<char> message(1000, 'c');
    long long expected = 0;
    for (auto _ : state) {
        // Untimed: the line runs undisturbed before each cut. After the
        // session settled and after each reconnection the reconnect workers
        // pause (500 ms) before they wait for the next cut; a cut within that
        // pause is a second cut in a row and waits out the rest of it.
        std::this_thread::sleep_for(kSettle);
        // The relay is there again once the previous resume is through.
        const auto settleEnd = Clock::now() + std::chrono::seconds(30);
        while (session.gateway.CutAll() == 0 && Clock::now() < settleEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto cut = Clock::now();
        if (session.host.Write(message.data(), static_cast<int>(message.size())) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        expected += static_cast<long long>(message.size());
        while (received.load() < expected && Clock::now() - cut < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (received.load() < expected) {
            state.SkipWithError("no data after the cut");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - cut).count());
    }
    session.host.CloseSession();
    session.viewer.CloseSession();
    reader.join();
}

} // namespace

BENCHMARK_CAPTURE(sessionThroughput, GatewayPlain, 0)->UseRealTime();
BENCHMARK_CAPTURE(sessionThroughput, GatewayTunnel, 2)->UseRealTime();
BENCHMARK(cutToResumedData)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
