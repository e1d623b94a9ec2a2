// libzkhp timings, each beside its limit, in a namespace of our own: a full
// discovery against coturn (no NAT: two requests) beside the same exchanges
// made bare, and a connect race to a peer that listens beside a plain
// connect to the same peer.
#include "CoturnServer.h"
#include "NetNamespace.h"
#include "TestListener.h"
#include "libzkhp.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
const char* const kAddress = "198.51.100.1";
const char* const kStunHost = "127.0.0.1";
constexpr int kStunPort = 3478;
// What the leading side says first on the connection it kept (a TLS
// client's hello in libzknet), and what the serving peer answers.
const char kHello[4] = {'h', 'e', 'l', 'o'};
// How long a repetition waits for a peer's answer before it fails.
constexpr auto kAnswerWait = std::chrono::seconds(3);

void quiet(const char*, int, libzkhp::ZKHP_LOG_LEVEL, const char*, void*) {}

// Google Benchmark 1.7 aggregates a benchmark's repetitions when two or
// more passed, and ends the program on two shapes of a mix with failed ones
// (ComputeStats): a null dereference when the first repetition failed (the
// aggregate takes its statistics, which a failed repetition does not
// carry), and an abort when a failed repetition counts other iterations than
// the rest (one that failed before its loop started counts none). Once a
// repetition has failed, every later one of the same benchmark fails too,
// and one that fails before its loop still runs the loop, without
// iterations; scripts/bench reads every repetition and shows a figure with a
// failed one as failed.
class Failures {
public:
    // False, with this repetition failed, when an earlier one failed.
    bool mayRun(benchmark::State& state)
    {
        if (first_.empty())
            return true;
        failBeforeLoop(state, "an earlier repetition failed: " + first_);
        return false;
    }
    // Inside the loop, which the caller then leaves.
    void fail(benchmark::State& state, const std::string& why)
    {
        if (first_.empty())
            first_ = why;
        state.SkipWithError(why.c_str());
    }
    void failBeforeLoop(benchmark::State& state, const std::string& why)
    {
        fail(state, why);
        for (auto _ : state) {
        }
    }

private:
    std::string first_;
};

// Reads exactly size bytes within kAnswerWait; false on its end, an error
// or the time running out.
bool readFully(int fd, void* out, size_t size)
{
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    size_t got = 0;
    while (got < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            return false;
        const ssize_t n = recv(fd, static_cast<char*>(out) + got, size - got, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
}

// A blocking connection to address:port, from local (any port) when given;
// -1 when it fails or takes longer than kAnswerWait (which bounds its sends
// too). A bound socket may take a port that an earlier one left in
// TIME_WAIT, as the STUN client's sockets may (SO_REUSEADDR): the
// benchmarks bind thousands a second.
int connectTo(const char* address, int port, const char* local = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{std::chrono::seconds(kAnswerWait).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (local) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        inet_pton(AF_INET, local, &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One coturn for the program: a discovery and its limit ask the same
// server. False, with the repetition failed, when it does not run or an
// earlier repetition failed.
bool stunServerRuns(benchmark::State& state, Failures& failures)
{
    static const curalis::testing::CoturnServer server(kStunHost, "127.0.0.2", kStunPort, 3479);
    if (!failures.mayRun(state))
        return false;
    if (!server.error().empty()) {
        failures.failBeforeLoop(state, server.error());
        return false;
    }
    return true;
}

void BM_DiscoveryAgainstCoturn(benchmark::State& state)
{
    static Failures failures;
    if (!stunServerRuns(state, failures))
        return;
    LibZkHp* hp = CreateZkhp();
    for (auto _ : state) {
        hp->Discovery(kStunHost, kStunPort);
        if (!hp->GetMyInfo() || hp->GetMyInfo()->error_set) {
            failures.fail(state, "discovery learned no mapping");
            break;
        }
    }
    DeleteZkhp(hp);
}
BENCHMARK(BM_DiscoveryAgainstCoturn)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Binding request without attributes (RFC 5389: type 0x0001, length 0,
// the magic cookie, a transaction id) and its success answer (type 0x0101,
// the same id), read whole.
bool bindingRoundTrip(int fd, uint32_t id)
{
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(request + 16, &id, sizeof id);
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return false;
    unsigned char header[20];
    if (!readFully(fd, header, sizeof header) || header[0] != 0x01 || header[1] != 0x01 ||
        std::memcmp(header + 4, request + 4, 16) != 0)
        return false;
    std::vector<unsigned char> body((size_t(header[2]) << 8) | header[3]);
    return body.empty() || readFully(fd, body.data(), body.size());
}

// The limit of a discovery: what a discovery without a NAT does on the
// wire, done bare. Two connections that only show the server can be reached
// (the instance's and the STUN client's), then one from the namespace's
// address that carries two Binding round trips (the mapping test and the
// filtering test, each ended by the first answer naming our own address).
void BM_BareStunExchanges(benchmark::State& state)
{
    static Failures failures;
    if (!stunServerRuns(state, failures))
        return;
    uint32_t id = 0;
    for (auto _ : state) {
        bool ok = true;
        for (int probe = 0; probe < 2 && ok; ++probe) {
            const int fd = connectTo(kStunHost, kStunPort);
            ok = fd >= 0;
            close(fd);
        }
        const int fd = ok ? connectTo(kStunHost, kStunPort, kAddress) : -1;
        ok = fd >= 0 && bindingRoundTrip(fd, ++id) && bindingRoundTrip(fd, ++id);
        if (fd >= 0)
            close(fd);
        if (!ok) {
            failures.fail(state, "the STUN server did not answer");
            break;
        }
    }
}
BENCHMARK(BM_BareStunExchanges)->Unit(benchmark::kMillisecond)->UseRealTime();

// The other side of a race, played from the wire format as the serving
// side: it only listens (its candidate text names its listener and sets the
// server flag, so the instance leads and dials it), and keeps what it
// accepts open until the leading side's first bytes arrive on it, which
// name the connection the leader kept. It answers them there and closes
// that connection; one that ends before that is closed too.
class ServingPeer {
public:
    ServingPeer() : thread_([this] { run(); }) {}
    ~ServingPeer()
    {
        stop_ = true;
        thread_.join();
        for (const Pending& c : open_)
            close(c.fd);
    }
    ServingPeer(const ServingPeer&) = delete;
    ServingPeer& operator=(const ServingPeer&) = delete;

    int port() const { return listener_.port; }
    std::string candidateText() const
    {
        libzkhp::discovery_info info;
        info.local_ip = {{kAddress, listener_.port}};
        libzkhp::Candidates set(info);
        set.SetServerEnabled(true);
        return set.Array();
    }

private:
    struct Pending {
        int fd;
        size_t heard;
    };
    // Reads what came on c; true when c is done with (answered or ended).
    static bool serve(Pending& c)
    {
        char bytes[sizeof kHello];
        const ssize_t n = recv(c.fd, bytes, sizeof kHello - c.heard, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (n <= 0 || std::memcmp(bytes, kHello + c.heard, static_cast<size_t>(n)) != 0)
            return true;
        c.heard += static_cast<size_t>(n);
        if (c.heard < sizeof kHello)
            return false;
        send(c.fd, kHello, sizeof kHello, MSG_NOSIGNAL);
        return true;
    }
    void run()
    {
        // An accept never waits: a connection gone before it is no reason
        // to miss the stop.
        fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.assign(1, pollfd{listener_.fd, POLLIN, 0});
            for (const Pending& c : open_)
                fds.push_back(pollfd{c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = open_.size(); i-- > 0;) {
                if (fds[i + 1].revents != 0 && serve(open_[i])) {
                    close(open_[i].fd);
                    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    open_.push_back(Pending{fd, 0});
            }
        }
    }

    zkhptest::Listener listener_{kAddress};
    std::atomic<bool> stop_{false};
    std::vector<Pending> open_;  // the peer's thread only, until it ends
    std::thread thread_;
};

// One peer for the program: a race and its limit reach the same listener.
ServingPeer& servingPeer()
{
    static ServingPeer peer;
    return peer;
}

// The leading side's first bytes on the connection it holds, and the
// peer's answer on the same connection.
bool firstExchange(int fd)
{
    char answer[sizeof kHello];
    return send(fd, kHello, sizeof kHello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kHello) &&
           readFully(fd, answer, sizeof answer) && std::memcmp(answer, kHello, sizeof kHello) == 0;
}

void BM_RaceToListeningPeer(benchmark::State& state)
{
    static Failures failures;
    if (!failures.mayRun(state))
        return;
    const std::string text = servingPeer().candidateText();
    LibZkHp* hp = CreateZkhp();
    for (auto _ : state) {
        state.PauseTiming();
        hp->Discovery(nullptr, 0);
        state.ResumeTiming();
        const int fd = hp->Connect(text.data(), text.size());
        const bool answered = fd >= 0 && firstExchange(fd);
        hp->Disconnect();
        if (!answered) {
            failures.fail(state, fd < 0 ? "the race found no connection"
                                        : "the peer did not answer on the connection the race kept");
            break;
        }
    }
    DeleteZkhp(hp);
}
BENCHMARK(BM_RaceToListeningPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit of the race: a plain connect to the same listener, with the
// same first exchange.
void BM_ConnectToListeningPeer(benchmark::State& state)
{
    static Failures failures;
    if (!failures.mayRun(state))
        return;
    const int port = servingPeer().port();
    for (auto _ : state) {
        const int fd = connectTo(kAddress, port);
        const bool answered = fd >= 0 && firstExchange(fd);
        if (fd >= 0)
            close(fd);
        if (!answered) {
            failures.fail(state, fd < 0 ? "the connect failed" : "the peer did not answer");
            break;
        }
    }
}
BENCHMARK(BM_ConnectToListeningPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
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
