// Loopback throughput of libpd45's transports (plain TCP, look-alike TLS,
// real TLS), each writing 64 KiB per Write while a thread on the other side
// drains through the matching transport, beside the limits measured in the
// same run: raw TCP for the plain and look-alike transports, a bare mbed TLS
// loop (same certificate, configuration and 4096-byte records) for real TLS.
#include "NETBase.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "StreamBench.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace curalis_bench;

enum class Kind { Tcp, Lookalike, RealTls };

std::unique_ptr<CNETBase> make(Kind kind)
{
    switch (kind) {
    case Kind::Tcp: return std::make_unique<CTCPIPNet>();
    case Kind::Lookalike: return std::make_unique<CSSLNet>();
    default: return std::make_unique<CRealSSLNet>();
    }
}

// A connected writer/reader pair of one kind; null when the set-up failed.
struct Pair {
    std::unique_ptr<CNETBase> writer, reader;
};

bool connectPair(Kind kind, Pair& pair)
{
    setenv("PD45_DEFAULT_CERT_DIR", PD45_CERT_DIR, 0);
    static _tagPD45Option option;
    Loopback lo;
    pair.reader = make(kind);
    int readerResult = -1;
    std::thread server([&] {
        int fd = lo.accept();
        if (kind == Kind::Lookalike) {
            // The accepting side of the canned handshake, then adoption.
            CSSLNet acceptor;
            if (acceptor.dossl_accept(fd) != 0) {
                ::close(fd);
                return;
            }
        }
        if (kind == Kind::RealTls) {
            pair.reader->set_pd45option(&option);
            pair.reader->set_server_mode();
        }
        readerResult = pair.reader->Setfd(fd);
    });
    pair.writer = make(kind);
    char ip[] = "127.0.0.1";
    const int writerResult = pair.writer->Connect(nullptr, lo.port, ip, 5, 0);
    server.join();
    return writerResult == 0 && readerResult == 0;
}

void transportThroughput(benchmark::State& state, Kind kind)
{
    Pair pair;
    if (!connectPair(kind, pair)) {
        state.SkipWithError("connect failed");
        return;
    }
    {
        Drain drain([&pair](char* b, int n) { return pair.reader->Read(b, n); });
        stream(state, [&pair](const char* b, int n) { return pair.writer->Write(const_cast<char*>(b), n) == 0; },
               drain);
        pair.writer->Close();
        drain.join();
    }
    pair.reader->Close();
}

void rawTcpThroughput(benchmark::State& state) { rawTcpStream(state); }

void MbedTlsLoop(benchmark::State& state)
{
    const std::string dir = PD45_CERT_DIR;
    std::string password;
    if (FILE* f = std::fopen((dir + "/default_key.pass").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, f))
            password = line;
        std::fclose(f);
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    mbedTlsLoopStream(state, dir + "/default_cert.pem", dir + "/default_key.pem", password);
}

} // namespace

BENCHMARK(rawTcpThroughput)->UseRealTime();
BENCHMARK_CAPTURE(transportThroughput, CTCPIPNet, Kind::Tcp)->UseRealTime();
BENCHMARK_CAPTURE(transportThroughput, CSSLNet, Kind::Lookalike)->UseRealTime();
BENCHMARK(MbedTlsLoop)->UseRealTime();
BENCHMARK_CAPTURE(transportThroughput, CRealSSLNet, Kind::RealTls)->UseRealTime();
BENCHMARK_MAIN();
