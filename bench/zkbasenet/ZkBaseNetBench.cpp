// Loopback throughput of the libzkbasenet facade in plain, look-alike TLS
// and real TLS mode, each writing 64 KiB per Write while a thread on the
// other side drains, beside the limits measured in the same run: raw TCP
// for the plain and look-alike modes, a bare mbed TLS loop (same
// certificate, configuration and 4096-byte records) for real TLS.
// LookalikeWrite drains the facade's records with a raw reader;
// LookalikeRead feeds pre-framed records to the facade's reader.
#include "LookalikeWire.h"
#include "StreamBench.h"
#include "ZKNetBaseSocket.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace curalis_bench;

void RawTcp(benchmark::State& state) { rawTcpStream(state); }

void PlainMode(benchmark::State& state)
{
    Loopback lo;
    ZKNetBaseSocket client(NET_MODE_TCPIP);
    ZKNetBaseSocket server(NET_MODE_TCPIP);
    client.SetSocket(lo.connect());
    server.SetSocket(lo.accept());
    {
        Drain drain([&server](char* b, int n) { return server.Read(b, n); });
        stream(state, [&client](const char* b, int n) { return client.Write(b, n) == 0; }, drain);
        client.Close();
    }
    server.Close();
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
    {
        Drain drain([server](char* b, int n) { return recvSome(server, b, n); });
        stream(state, [&client](const char* b, int n) { return client.Write(b, n) == 0; }, drain,
               lookalikeWireBytes(kChunk));
        client.Close();
    }
    ::close(server);
}

// A raw writer sends pre-framed look-alike records (64 KiB of payload per
// iteration); the facade reads them.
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
        const auto record =
            lookalike_wire::makeDataRecord(lookalike_wire::Bytes(std::size_t(left < 4096 ? left : 4096), 'z'));
        framed.insert(framed.end(), record.begin(), record.end());
    }
    {
        Drain drain([&client](char* b, int n) { return client.Read(b, n); });
        stream(state,
               [&](const char*, int) {
                   return sendAll(server, reinterpret_cast<const char*>(framed.data()), int(framed.size()));
               },
               drain);
        ::shutdown(server, SHUT_RDWR);
    }
    client.Close();
    ::close(server);
}

void MbedTlsLoop(benchmark::State& state)
{
    mbedTlsLoopStream(state, ZKBASENET_RESOURCES "/default_server_cert.pem",
                      ZKBASENET_RESOURCES "/default_server_key.pem", "");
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
    {
        Drain drain([&server](char* b, int n) { return server.Read(b, n); });
        stream(state, [&client](const char* b, int n) { return client.Write(b, n) == 0; }, drain);
        client.Close();
        server.Close();
    }
}

}  // namespace

BENCHMARK(RawTcp)->UseRealTime();
BENCHMARK(PlainMode)->UseRealTime();
BENCHMARK(LookalikeWrite)->UseRealTime();
BENCHMARK(LookalikeRead)->UseRealTime();
BENCHMARK(MbedTlsLoop)->UseRealTime();
BENCHMARK(RealTlsMode)->UseRealTime();
BENCHMARK_MAIN();
