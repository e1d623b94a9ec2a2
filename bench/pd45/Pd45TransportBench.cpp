// Loopback throughput: one side writes 64 KiB chunks through a transport,
// a thread on the other side reads and counts them through the matching
// transport. Raw TCP (send/recv) runs in the same program for comparison.
#include "NETBase.h"
#include "RealSSL.h"
#include "SSLNet.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kChunk = 64 * 1024;

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A connected transport pair and a reader thread that counts bytes.
struct Link {
    std::unique_ptr<CNETBase> writer, reader;
    std::atomic<long long> received{0};
    std::atomic<bool> stop{false};
    std::thread drain;

    void startDrain()
    {
        drain = std::thread([this] {
            std::vector<char> buf(kChunk);
            while (!stop) {
                const int n = reader->Read(buf.data(), kChunk);
                if (n <= 0)
                    break;
                received += n;
            }
        });
    }
    void waitFor(long long total)
    {
        while (received.load() < total)
            std::this_thread::yield();
    }
    ~Link()
    {
        stop = true;
        writer->Close();
        reader->Close();
        if (drain.joinable())
            drain.join();
    }
};

enum class Kind { Tcp, Lookalike, RealTls };

std::unique_ptr<CNETBase> make(Kind kind)
{
    switch (kind) {
    case Kind::Tcp: return std::make_unique<CTCPIPNet>();
    case Kind::Lookalike: return std::make_unique<CSSLNet>();
    default: return std::make_unique<CRealSSLNet>();
    }
}

std::unique_ptr<Link> connect(Kind kind)
{
    setenv("PD45_DEFAULT_CERT_DIR", PD45_CERT_DIR, 0);
    static _tagPD45Option option;
    auto link = std::make_unique<Link>();
    auto listener = make(kind);
    const int port = freePort();
    char any[] = "127.0.0.1";
    listener->Listen(port, any);
    link->reader = make(kind);
    int accepted = -1;
    std::thread server([&] {
        accepted = listener->Accept(0, 0);
        if (kind == Kind::RealTls) {
            link->reader->set_pd45option(&option);
            link->reader->set_server_mode();
        }
        link->reader->Setfd(accepted);
    });
    link->writer = make(kind);
    link->writer->Connect(nullptr, port, any, 5, 0);
    server.join();
    listener->CloseAccept();
    link->startDrain();
    return link;
}

void transportThroughput(benchmark::State& state, Kind kind)
{
    auto link = connect(kind);
    std::vector<char> chunk(kChunk, 'b');
    long long sent = 0;
    for (auto _ : state) {
        if (link->writer->Write(chunk.data(), kChunk) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        sent += kChunk;
    }
    link->waitFor(sent);
    state.SetBytesProcessed(sent);
}

void rawTcpThroughput(benchmark::State& state)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int server = accept(listener, nullptr, nullptr);
    std::atomic<long long> received{0};
    std::thread drain([&] {
        std::vector<char> buf(kChunk);
        ssize_t n;
        while ((n = recv(server, buf.data(), buf.size(), 0)) > 0)
            received += n;
    });
    std::vector<char> chunk(kChunk, 'b');
    long long sent = 0;
    for (auto _ : state) {
        size_t done = 0;
        while (done < chunk.size()) {
            const ssize_t n = send(client, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        sent += kChunk;
    }
    while (received.load() < sent)
        std::this_thread::yield();
    state.SetBytesProcessed(sent);
    shutdown(client, SHUT_RDWR);
    drain.join();
    close(client);
    close(server);
    close(listener);
}

} // namespace

BENCHMARK(rawTcpThroughput)->UseRealTime();
BENCHMARK_CAPTURE(transportThroughput, CTCPIPNet, Kind::Tcp)->UseRealTime();
BENCHMARK_CAPTURE(transportThroughput, CSSLNet, Kind::Lookalike)->UseRealTime();
BENCHMARK_CAPTURE(transportThroughput, CRealSSLNet, Kind::RealTls)->UseRealTime();
BENCHMARK_MAIN();
