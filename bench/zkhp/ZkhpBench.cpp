// libzkhp timings: a full discovery against coturn (no NAT: two requests)
// and a connect race to a peer that listens, in a namespace of our own.
#include "CoturnServer.h"
#include "NetNamespace.h"
#include "libzkhp.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
const char* const kAddress = "198.51.100.1";

void quiet(const char*, int, libzkhp::ZKHP_LOG_LEVEL, const char*, void*) {}

void BM_DiscoveryAgainstCoturn(benchmark::State& state)
{
    curalis::testing::CoturnServer server("127.0.0.1", "127.0.0.2", 3478, 3479);
    if (!server.error().empty()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    LibZkHp* hp = CreateZkhp();
    for (auto _ : state) {
        hp->Discovery("127.0.0.1", 3478);
        if (!hp->GetMyInfo() || hp->GetMyInfo()->error_set) {
            state.SkipWithError("discovery learned no mapping");
            break;
        }
    }
    DeleteZkhp(hp);
}
BENCHMARK(BM_DiscoveryAgainstCoturn)->Unit(benchmark::kMillisecond)->UseRealTime();

// A peer that only listens and drops what it accepts.
struct ListeningPeer {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    ListeningPeer()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, kAddress, &addr.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 64);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) {
                    int c = accept(fd, nullptr, nullptr);
                    if (c >= 0)
                        close(c);
                }
            }
        });
    }
    ~ListeningPeer()
    {
        stop = true;
        acceptor.join();
        close(fd);
    }
};

void BM_RaceToListeningPeer(benchmark::State& state)
{
    ListeningPeer peer;
    libzkhp::discovery_info info;
    info.local_ip = {{kAddress, peer.port}};
    libzkhp::Candidates peerSet(info);
    peerSet.SetServerEnabled(true);  // we dial, as a TLS client would
    std::string text = peerSet.Array();
    LibZkHp* hp = CreateZkhp();
    for (auto _ : state) {
        state.PauseTiming();
        hp->Discovery(nullptr, 0);
        state.ResumeTiming();
        const int fd = hp->Connect(text.data(), text.size());
        if (fd < 0) {
            state.SkipWithError("the race found no connection");
            break;
        }
        hp->Disconnect();
    }
    DeleteZkhp(hp);
}
BENCHMARK(BM_RaceToListeningPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

int main(int argc, char** argv)
{
    const std::string error = curalis::testing::enterPrivateNetwork({std::string(kAddress) + "/24"});
    if (!error.empty()) {
        std::fprintf(stderr, "zkhp_bench: %s\n", error.c_str());
        return 1;
    }
    RegisterZkhpLogCallback(quiet, libzkhp::ZKHP_LOG_NONE, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
