// Loopback throughput: raw TCP, then the facade in plain, look-alike TLS and
// real TLS mode, 1 MiB per iteration in 16 KiB writes, one direction, with
// the receiver on its own thread. Run from build/default/bench/.
#include "LookalikeWire.h"
#include "ZKNetBaseSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChunk = 16 * 1024;
constexpr long long kPerIteration = 1 << 20;

struct Loopback {
    int listenFd = -1;
    int port = 0;
    Loopback()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd, 4) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            throw std::runtime_error("listener");
        }
        port = ntohs(sa.sin_port);
    }
    ~Loopback() { ::close(listenFd); }
    int accept() { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }
    int connect()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(std::uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            throw std::runtime_error("connect");
        }
        return fd;
    }
};

// A receiver thread that reads with `read` and counts what arrived; the
// sender waits until the count reaches what it sent.
class Receiver {
public:
    explicit Receiver(std::function<int(char*, int)> read) : read_(std::move(read))
    {
        thread_ = std::thread([this] {
            std::vector<char> buf(64 * 1024);
            for (;;) {
                const int r = read_(buf.data(), int(buf.size()));
                if (r <= 0) {
                    return;
                }
                received_.fetch_add(r, std::memory_order_release);
                received_.notify_one();
            }
        });
    }
    void join() { thread_.join(); }
    void waitFor(long long total)
    {
        for (long long now = received_.load(std::memory_order_acquire); now < total;
             now = received_.load(std::memory_order_acquire)) {
            received_.wait(now, std::memory_order_acquire);
        }
    }

private:
    std::function<int(char*, int)> read_;
    std::atomic<long long> received_{0};
    std::thread thread_;
};

// Sends kPerIteration bytes per iteration with `write`; the receiver counts
// `wirePerIteration` bytes per iteration.
void pump(benchmark::State& state, const std::function<bool(const char*, int)>& write, Receiver& receiver,
          long long wirePerIteration)
{
    const std::vector<char> chunk(kChunk, 'z');
    long long expected = 0;
    for (auto _ : state) {
        for (long long sent = 0; sent < kPerIteration; sent += kChunk) {
            if (!write(chunk.data(), kChunk)) {
                state.SkipWithError("write failed");
                return;
            }
        }
        expected += wirePerIteration;
        receiver.waitFor(expected);
    }
    state.SetBytesProcessed(state.iterations() * kPerIteration);
}

// Wire bytes of the look-alike records for kPerIteration payload bytes.
long long lookalikeWireBytes()
{
    long long total = 0;
    for (long long sent = 0; sent < kPerIteration; sent += kChunk) {
        for (int left = kChunk; left > 0; left -= 4096) {
            const int d = left < 4096 ? left : 4096;
            total += 9 + (28 - d % 28) % 28 + d;
        }
    }
    return total;
}

void RawTcp(benchmark::State& state)
{
    Loopback lo;
    const int client = lo.connect();
    const int server = lo.accept();
    Receiver receiver([server](char* b, int n) { return int(::recv(server, b, std::size_t(n), 0)); });
    pump(
        state,
        [client](const char* b, int n) {
            for (int off = 0; off < n;) {
                const ssize_t w = ::send(client, b + off, std::size_t(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    return false;
                }
                off += int(w);
            }
            return true;
        },
        receiver, kPerIteration);
    ::shutdown(client, SHUT_RDWR);
    receiver.join();
    ::close(client);
    ::close(server);
}

void PlainMode(benchmark::State& state)
{
    Loopback lo;
    ZKNetBaseSocket client(NET_MODE_TCPIP);
    ZKNetBaseSocket server(NET_MODE_TCPIP);
    client.SetSocket(lo.connect());
    server.SetSocket(lo.accept());
    Receiver receiver([&server](char* b, int n) { return server.Read(b, n); });
    pump(state, [&client](const char* b, int n) { return client.Write(b, n) == 0; }, receiver, kPerIteration);
    client.Close();
    receiver.join();
}

// Connects the facade to a peer that runs the server side of the look-alike
// handshake; the peer's descriptor, or -1.
int lookalikeSession(Loopback& lo, ZKNetBaseSocket& client)
{
    int server = -1;
    std::thread handshake([&] {
        server = lo.accept();
        lookalike_wire::FlightLog log;
        lookalike_wire::serveHandshake(server, log);
    });
    const int r = client.Connect("127.0.0.1", lo.port, 5, 0);
    handshake.join();
    if (r != 0) {
        ::close(server);
        return -1;
    }
    return server;
}

// The facade writes look-alike records; a raw reader drains the wire bytes.
void LookalikeWrite(benchmark::State& state)
{
    Loopback lo;
    ZKNetBaseSocket client(NET_MODE_FAKE_SSL);
    const int server = lookalikeSession(lo, client);
    if (server < 0) {
        state.SkipWithError("handshake failed");
        return;
    }
    Receiver receiver([server](char* b, int n) { return int(::recv(server, b, std::size_t(n), 0)); });
    pump(state, [&client](const char* b, int n) { return client.Write(b, n) == 0; }, receiver, lookalikeWireBytes());
    client.Close();
    receiver.join();
    ::close(server);
}

// A raw writer sends pre-framed look-alike records; the facade reads them.
void LookalikeRead(benchmark::State& state)
{
    Loopback lo;
    ZKNetBaseSocket client(NET_MODE_FAKE_SSL);
    const int server = lookalikeSession(lo, client);
    if (server < 0) {
        state.SkipWithError("handshake failed");
        return;
    }
    lookalike_wire::Bytes framed;
    for (int left = kChunk; left > 0; left -= 4096) {
        const auto record = lookalike_wire::makeDataRecord(lookalike_wire::Bytes(std::size_t(left < 4096 ? left : 4096), 'z'));
        framed.insert(framed.end(), record.begin(), record.end());
    }
    Receiver receiver([&client](char* b, int n) { return client.Read(b, n); });
    long long expected = 0;
    for (auto _ : state) {
        for (long long sent = 0; sent < kPerIteration; sent += kChunk) {
            if (!lookalike_wire::writeFull(server, framed.data(), framed.size())) {
                state.SkipWithError("write failed");
                break;
            }
        }
        expected += kPerIteration;
        receiver.waitFor(expected);
    }
    state.SetBytesProcessed(state.iterations() * kPerIteration);
    ::shutdown(server, SHUT_RDWR);
    receiver.join();
    ::close(server);
}

void RealTlsMode(benchmark::State& state)
{
    Loopback lo;
    ZKNetBaseSocket server(NET_MODE_REAL_SSL);
    int serverResult = -1;
    std::thread handshake([&] {
        server.SetRealSSLType(REAL_SSL_TYPE_SERVER);
        serverResult = server.SetSocket(lo.accept());
    });
    ZKNetBaseSocket client(NET_MODE_REAL_SSL);
    const int r = client.Connect("127.0.0.1", lo.port, 5, 0);
    handshake.join();
    if (r != 0 || serverResult != 0) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    Receiver receiver([&server](char* b, int n) { return server.Read(b, n); });
    pump(state, [&client](const char* b, int n) { return client.Write(b, n) == 0; }, receiver, kPerIteration);
    client.Close();
    server.Close();
    receiver.join();
}

}  // namespace

BENCHMARK(RawTcp)->UseRealTime();
BENCHMARK(PlainMode)->UseRealTime();
BENCHMARK(LookalikeWrite)->UseRealTime();
BENCHMARK(LookalikeRead)->UseRealTime();
BENCHMARK(RealTlsMode)->UseRealTime();
BENCHMARK_MAIN();
