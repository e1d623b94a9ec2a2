// A -> relay -> B through the relay test double (no target list: each room
// holds just A and B): libzknet clients on the
// relay path beside the limit measured in the same run, a bare TLS pair (the
// same TLS engine, frames written by hand) through the same relay.
//
//   RelayPathThroughput   libzknet: binary messages of one full bucket
//   RawTlsPairThroughput  the limit: the same frames, straight TLS writes
//   RelayPathLatency      libzknet: one small message at a time, A's send to
//                         B's read callback (median and p99 in counters, us)
//   RawTlsPairLatency     the limit for it
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mbedtls/ssl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RelayServer.h"
#include "TlsSession.h"
#include "relay_wire.h"
#include "zknet_cl.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = curalis::testing::relay;

// The largest binary message without targets that a libzknet client sends
// whole in one default bucket (16384 bytes): one more byte and it goes as a
// full first piece plus an empty last piece, two frames and two TLS records.
constexpr int kPayload = 16368;
constexpr int kMessagesPerIteration = 256;
constexpr int kLatencySamples = 2000;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What B received: bytes, and the arrival of stamped messages.
struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t bytes = 0;
    int64_t last_latency_ns = -1;

    void Add(uint64_t n, int64_t latency_ns)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes += n;
            if (latency_ns >= 0)
                last_latency_ns = latency_ns;
        }
        cv.notify_all();
    }
    void WaitBytes(uint64_t target)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return bytes >= target; });
    }
    int64_t WaitLatency()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return last_latency_ns >= 0; });
        int64_t v = last_latency_ns;
        last_latency_ns = -1;
        return v;
    }
};

// A bare member: TLS to the relay, CONNECT by hand, then frames.
class RawMember {
public:
    bool Join(int port, const std::string& room, const std::string& identifier)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return false;
        curalis::tls::TlsSession::Settings settings;
        if (tls_.Handshake(fd_, settings) != 0)
            return false;
        std::string body;
        wire::PutString(body, "zknet");
        wire::PutU8(body, 2);
        wire::PutU16(body, 0);
        wire::PutU16(body, 0);
        wire::PutU16(body, 0);
        wire::PutString(body, room);
        wire::PutU8(body, 0);
        wire::PutString(body, identifier);
        wire::PutString(body, "bench");
        // (The relay's codec counts CONNECT's body one byte short, as the wire wants.)
        std::string frame = wire::EncodeFrame(wire::kConnect, 2, 0, 0, body);
        if (!Send(frame))
            return false;
        auto ack = Next();
        if (!ack || ack->type != wire::kConnAck)
            return false;
        tag_ = ack->tag;
        return true;
    }
    bool Send(const std::string& bytes)
    {
        return tls_.Write(bytes.data(), bytes.size(), -1) == static_cast<int>(bytes.size());
    }
    std::optional<wire::Frame> Next()
    {
        for (;;) {
            if (auto frame = wire::TakeFrame(in_))
                return frame;
            char chunk[65536];
            int n = tls_.Read(chunk, sizeof(chunk), -1);
            if (n <= 0)
                return std::nullopt;
            in_.append(chunk, static_cast<size_t>(n));
        }
    }
    // A binary data message to the members with these tags, whole.
    static std::string BinaryFrame(uint32_t tag, const std::string& targets, const std::string& payload)
    {
        std::string body;
        wire::PutU8(body, 1);
        wire::PutString(body, targets);
        wire::PutU32(body, static_cast<uint32_t>(payload.size()));
        body += payload;
        return wire::EncodeFrame(wire::kBinary, 2, tag, 1, body);
    }
    uint32_t tag() const { return tag_; }
    void Close()
    {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        tls_.Close();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    ~RawMember() { Close(); }

private:
    int fd_ = -1;
    curalis::tls::TlsSession tls_;
    std::string in_;
    uint32_t tag_ = 0;
};

// One relay, a pair of libzknet clients and a bare pair, for the whole run.
struct Env {
    wire::RelayServer relay;
    int port = 0;
    ZKNetCL* a = nullptr;
    ZKNetCL* b = nullptr;
    Sink zk;
    RawMember raw_a, raw_b;
    Sink raw;
    std::thread raw_reader;
    bool ok = false;

    static void OnRead(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char* data, int read, void* user)
    {
        int64_t latency = -1;
        if (read == 64) {
            int64_t sent;
            std::memcpy(&sent, data, sizeof(sent));
            latency = NowNs() - sent;
        }
        static_cast<Sink*>(user)->Add(static_cast<uint64_t>(read), latency);
    }

    Env()
    {
        relay.SetRecordData(false);
        port = relay.Start();
        if (port <= 0) {
            std::fprintf(stderr, "the relay did not start\n");
            return;
        }
        std::string p = std::to_string(port);
        a = NewZKNetCL();
        b = NewZKNetCL();
        b->RegisterReadCallback(OnRead, &zk);
        if (a->Join("127.0.0.1", p.c_str(), "zk", 0, "a", "bench", false, 5000) != 0 ||
            b->Join("127.0.0.1", p.c_str(), "zk", 0, "b", "bench", false, 5000) != 0) {
            std::fprintf(stderr, "libzknet join failed: %d\n", a->GetLastError());
            return;
        }
        if (!raw_a.Join(port, "raw", "a") || !raw_b.Join(port, "raw", "b")) {
            std::fprintf(stderr, "bare join failed\n");
            return;
        }
        raw_reader = std::thread([this] {
            while (auto frame = raw_b.Next()) {
                if (frame->type != wire::kBinary)
                    continue;
                wire::DataHeader header = wire::ParseDataHeader(frame->body);
                size_t at = header.fields_at + 4;
                size_t n = frame->body.size() - at;
                int64_t latency = -1;
                if (n == 64) {
                    int64_t sent;
                    std::memcpy(&sent, frame->body.data() + at, sizeof(sent));
                    latency = NowNs() - sent;
                }
                raw.Add(n, latency);
            }
        });
        // Both newcomers' member lists and events are through before timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ok = true;
    }
    ~Env()
    {
        raw_b.Close();
        if (raw_reader.joinable())
            raw_reader.join();
        raw_a.Close();
        DeleteZKNetCL(a);
        DeleteZKNetCL(b);
        relay.Stop();
    }
    static Env& Get()
    {
        static Env env;
        return env;
    }
};

void RelayPathThroughput(benchmark::State& state)
{
    Env& e = Env::Get();
    if (!e.ok) {
        state.SkipWithError("the relay path did not come up");
        return;
    }
    std::string data(kPayload, 'z');
    uint64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(e.zk.mutex);
        target = e.zk.bytes;
    }
    for (auto _ : state) {
        for (int i = 0; i < kMessagesPerIteration; ++i)
            e.a->WriteBinary(1, data.data(), kPayload, 0, 5000, nullptr, 0);
        target += static_cast<uint64_t>(kMessagesPerIteration) * kPayload;
        e.zk.WaitBytes(target);
    }
    state.SetBytesProcessed(state.iterations() * kMessagesPerIteration * kPayload);
}

void RawTlsPairThroughput(benchmark::State& state)
{
    Env& e = Env::Get();
    if (!e.ok) {
        state.SkipWithError("the bare pair did not come up");
        return;
    }
    // The same frame a libzknet client sends for one message: 16383 bytes.
    const std::string frame = RawMember::BinaryFrame(e.raw_a.tag(), "", std::string(kPayload, 'z'));
    uint64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(e.raw.mutex);
        target = e.raw.bytes;
    }
    for (auto _ : state) {
        for (int i = 0; i < kMessagesPerIteration; ++i)
            e.raw_a.Send(frame);
        target += static_cast<uint64_t>(kMessagesPerIteration) * kPayload;
        e.raw.WaitBytes(target);
    }
    state.SetBytesProcessed(state.iterations() * kMessagesPerIteration * kPayload);
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>& samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
    state.counters["max_us"] = static_cast<double>(samples.back()) / 1000.0;
}

void RelayPathLatency(benchmark::State& state)
{
    Env& e = Env::Get();
    if (!e.ok) {
        state.SkipWithError("the relay path did not come up");
        return;
    }
    std::vector<int64_t> samples;
    char message[64] = {0};
    for (auto _ : state) {
        for (int i = 0; i < kLatencySamples; ++i) {
            int64_t now = NowNs();
            std::memcpy(message, &now, sizeof(now));
            e.a->WriteBinary(2, message, sizeof(message), 0, 5000, nullptr, 0);
            samples.push_back(e.zk.WaitLatency());
        }
    }
    ReportLatency(state, samples);
}

void RawTlsPairLatency(benchmark::State& state)
{
    Env& e = Env::Get();
    if (!e.ok) {
        state.SkipWithError("the bare pair did not come up");
        return;
    }
    std::vector<int64_t> samples;
    std::string message(64, '\0');
    for (auto _ : state) {
        for (int i = 0; i < kLatencySamples; ++i) {
            int64_t now = NowNs();
            std::memcpy(message.data(), &now, sizeof(now));
            e.raw_a.Send(RawMember::BinaryFrame(e.raw_a.tag(), "", message));
            samples.push_back(e.raw.WaitLatency());
        }
    }
    ReportLatency(state, samples);
}

BENCHMARK(RawTlsPairThroughput)->UseRealTime()->MinTime(2.0);
BENCHMARK(RelayPathThroughput)->UseRealTime()->MinTime(2.0);
BENCHMARK(RawTlsPairLatency)->UseRealTime()->Iterations(1);
BENCHMARK(RelayPathLatency)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
