// The look-alike TLS transport: record framing, hostile records, the
// handshake codes of both sides, and both directions against libzkbasenet.
#include "ErrorCodes.h"
#include "LoweredCeilings.h"
#include "SSLNet.h"

#include "StallingPeers.h"
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// Both ends of a local stream; `net` owns one end through Setfd.
struct Wire {
    // fds[0] is handed to the CSSLNet under test through Setfd and fds[1] is the test's own peer
    // end; both stay -1 if socketpair fails.
    int fds[2] = {-1, -1};
    Wire() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Wire()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int ours() const { return fds[0]; }
    int peer() const { return fds[1]; }
    // MSG_NOSIGNAL makes a send to a closed end return an error instead of raising SIGPIPE; the
    // result is not checked and a short send is not retried.
    void send(const std::string& bytes) const { ::send(peer(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything the peer end can read within a short wait.
    std::string drain() const
    {
        std::string out;
        char buf[8192];
        // Polls the peer end in 100 ms steps and stops at the first quiet step, at end of stream
        // or on error, so the writer must have finished beforehand.
        pollfd p{peer(), POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            const ssize_t n = recv(peer(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// One data record as the wire format draws it (own codec).
std::string dataRecord(uint32_t pad, const std::string& data, int declared = -1, char type = 23, char minor = 1)
{
    // Unless the caller gives `declared`, the length is 4 pad-count bytes + pad + data; for
    // example pad 12 with 100 data bytes gives 116.
    const int length = declared >= 0 ? declared : static_cast<int>(4 + pad + data.size());
    // The head is type, major 3, minor, then the 16-bit length big-endian; a length above 0xffff
    // is truncated by the char casts.
    std::string r = {type, 3, minor, static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    // The pad count follows as four little-endian bytes, so pad 27 becomes 1b 00 00 00.
    for (int i = 0; i < 4; ++i)
        r += static_cast<char>(pad >> (8 * i));
    // Pad bytes are written only for counts up to 64, so the huge counts in the hostile cases cost
    // nothing and the record carries only the count.
    if (pad <= 64)
        r += std::string(pad, 'p');
    return r + data;
}

// Builds a record head with the given type and version, followed by `bodyLength` filler bytes; the
// body has no structure.
std::string handshakeRecord(char type, size_t bodyLength, char major = 3, char minor = 1)
{
    std::string r = {type, major, minor, static_cast<char>(bodyLength >> 8), static_cast<char>(bodyLength & 0xff)};
    return r + std::string(bodyLength, 'h');
}

TEST(Pd45Lookalike, WriteFraming)
{
    // Describes the records one Write of `data` bytes should produce, in order.
    struct Case {
        int data;
        std::vector<std::pair<int, int>> records;   // body length L, pad count P
    };
    // Data plus pad is always a multiple of 28, and a record holds at most 4096 data bytes. For
    // example, 29 bytes give pad (28 - 29 % 28) % 28 = 27 and L = 4 + 27 + 29 = 60; 4096 % 28 = 8
    // gives pad 20 and L = 4120; 4097 splits into 4096 + 1; 0 bytes send nothing.
    const Case cases[] = {
        {1, {{32, 27}}}, {28, {{32, 0}}}, {29, {{60, 27}}}, {4096, {{4120, 20}}}, {4097, {{4120, 20}, {32, 27}}}, {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        Wire wire;
        CSSLNet net;
        net.Setfd(wire.ours());
        std::string data(static_cast<size_t>(c.data), 'd');
        // A running alphabet, so bytes that are reordered or lost across records fail the payload
        // comparison.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(net.Write(data.data(), c.data), 0);
        const std::string wireBytes = wire.drain();
        size_t at = 0;
        std::string payload;
        for (const auto& [length, pad] : c.records) {
            // Each record needs at least its 5-byte head and 4-byte pad count before its fields
            // can be read.
            ASSERT_GE(wireBytes.size(), at + 9);
            EXPECT_EQ(wireBytes.substr(at, 3), std::string("\x17\x03\x01", 3));
            EXPECT_EQ((static_cast<unsigned char>(wireBytes[at + 3]) << 8) | static_cast<unsigned char>(wireBytes[at + 4]), length);
            // Only the low byte of the pad count can be nonzero (pads are below 28), and the pad
            // bytes themselves are written as zeros.
            EXPECT_EQ(static_cast<unsigned char>(wireBytes[at + 5]), pad);
            EXPECT_EQ(wireBytes.substr(at + 6, 3), std::string(3, '\0'));
            EXPECT_EQ(wireBytes.substr(at + 9, static_cast<size_t>(pad)), std::string(static_cast<size_t>(pad), '\0'));
            // The data is what is left of L after the pad count and the pad.
            payload += wireBytes.substr(at + 9 + static_cast<size_t>(pad), static_cast<size_t>(length - 4 - pad));
            at += 5 + static_cast<size_t>(length);
        }
        // Nothing may follow the last expected record.
        EXPECT_EQ(at, wireBytes.size());
        EXPECT_EQ(payload, data);
    }
}

// A write of many records goes out in gathered sends and a reader takes
// whole blocks of many records: the framing of every record and every byte
// stay as they are, and no read crosses a record's end.
TEST(Pd45Lookalike, LargeWritesAndBufferedReadsKeepEveryRecord)
{
    Wire wire;
    CSSLNet net;
    net.Setfd(wire.ours());
    // 300 full 4096-byte records plus one record of 123 bytes.
    const int size = 300 * 4096 + 123;
    std::string data(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    int written = -1;
    // WriteExact blocks once the socket buffer fills, so it runs on its own thread while this
    // thread reads.
    std::thread writer([&] { written = net.WriteExact(data.data(), size); });
    // A failed assertion returns early: unblock the thread, then join it.
    struct Joiner {
        std::thread& thread;
        int fd;
        ~Joiner()
        {
            if (thread.joinable()) {
                shutdown(fd, SHUT_RDWR);
                thread.join();
            }
        }
    } joinWriter{writer, wire.peer()};
    std::string wireBytes;
    // Each full record is 9 + 20 pad + 4096 = 4125 bytes. The tail has 123 % 28 = 11, so pad 17
    // and 9 + 17 + 123 = 149 bytes; the total is 300 * 4125 + 149 = 1237649.
    const size_t expectedWire = 300 * (9 + 20 + 4096) + (9 + 17 + 123);
    char buf[65536];
    while (wireBytes.size() < expectedWire) {
        pollfd p{wire.peer(), POLLIN, 0};
        // Each receive may wait up to 5 s, so a stalled writer fails the test instead of hanging
        // it.
        ASSERT_GT(poll(&p, 1, 5000), 0);
        const ssize_t n = recv(wire.peer(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        wireBytes.append(buf, static_cast<size_t>(n));
    }
    // The join comes before `written` is read, so the thread's store is visible here.
    writer.join();
    EXPECT_EQ(written, 0);
    ASSERT_EQ(wireBytes.size(), expectedWire);
    std::string payload;
    for (size_t at = 0; at < wireBytes.size();) {
        const int length = (static_cast<unsigned char>(wireBytes[at + 3]) << 8) | static_cast<unsigned char>(wireBytes[at + 4]);
        const int pad = static_cast<unsigned char>(wireBytes[at + 5]);
        // The data size this record must carry, min(remaining, 4096).
        const int expected = size - static_cast<int>(payload.size()) < 4096 ? size - static_cast<int>(payload.size()) : 4096;
        ASSERT_EQ(wireBytes.substr(at, 3), std::string("\x17\x03\x01", 3));
        ASSERT_EQ(length, 4 + pad + expected);
        ASSERT_EQ(pad, (28 - expected % 28) % 28);
        payload += wireBytes.substr(at + 9 + static_cast<size_t>(pad), static_cast<size_t>(expected));
        at += 5 + static_cast<size_t>(length);
    }
    EXPECT_EQ(payload, data);

    // Records of every size from 1 to 600 bytes, back to back.
    std::string records, sent;
    // Records with 1 to 600 data bytes, each holding one repeated letter and padded to a multiple
    // of 28, as the write side does.
    for (int n = 1; n <= 600; ++n) {
        const std::string piece(static_cast<size_t>(n), static_cast<char>('a' + n % 26));
        records += dataRecord(static_cast<uint32_t>((28 - n % 28) % 28), piece);
        sent += piece;
    }
    // The whole batch is about 180 KB and could exceed the socket buffer, so it is sent from a
    // thread while Read drains it.
    std::thread peer([&] { wire.send(records); });
    Joiner joinPeer{peer, wire.peer()};
    std::string got;
    // The 64 KB buffer lets a Read take more than one record if it would; the inner loop checks
    // that it stops at each record's end.
    for (int n = 1; n <= 600; ++n) {
        int inRecord = 0;
        while (inRecord < n) {
            // IsReadable waits up to 5 s and must report data before each Read.
            ASSERT_GT(net.IsReadable(5, 0), 0);
            const int r = net.Read(buf, sizeof buf);
            ASSERT_GT(r, 0);
            ASSERT_LE(inRecord + r, n) << "a read crossed into the next record";
            got.append(buf, static_cast<size_t>(r));
            inRecord += r;
        }
    }
    peer.join();
    EXPECT_EQ(got, sent);
}

TEST(Pd45Lookalike, ReadsRecordsInPiecesAndRefusesHostileOnes)
{
    {
        Wire wire;
        CSSLNet net;
        net.Setfd(wire.ours());
        // One 100-byte record with 12 pad bytes.
        wire.send(dataRecord(12, std::string(100, 'x')));
        char buf[128];
        // A read is capped by the caller's length even when the record holds more.
        EXPECT_EQ(net.Read(buf, 10), 10);
        // The rest of the current record, 100 - 10 = 90, is reported as ready without a wait.
        EXPECT_EQ(net.IsReadable(0, 0), 90);
        EXPECT_EQ(net.ReadExact(buf, 90, 1, 0), 0);
        // Once the record is consumed and nothing new has arrived, nothing is reported as ready.
        EXPECT_EQ(net.IsReadable(0, 1000), 0);
        // A read never crosses into the next record.
        wire.send(dataRecord(0, std::string(28, 'a')) + dataRecord(0, std::string(28, 'b')));
        // Two 28-byte records arrive together, but the 128-byte read stops at 28, the end of the
        // first.
        EXPECT_EQ(net.Read(buf, sizeof buf), 28);
        EXPECT_EQ(buf[27], 'a');
    }
    struct Case {
        const char* name;
        std::string record;
    };
    // Each record breaks the framing in one way. Pad counts of 28 or more; a declared length of 40
    // or 0 with no pad bytes; a count of 0x80000005 with the top bit set; length 10 below 4 + 20;
    // length 12 = 4 + 8 leaving no data; 4100 data bytes; type 22; minor version 0.
    const Case cases[] = {
        {"pad count 28", dataRecord(28, std::string(4, 'x'))},
        {"huge pad count", dataRecord(0x7fffffff, std::string(8, 'x'), 40)},
        {"huge pad count, no length", dataRecord(0x7fffffff, "", 0)},
        {"huge pad count, handshake type", dataRecord(0x7fffffff, std::string(8, 'x'), 40, 22)},
        {"pad count with the top bit set", dataRecord(0x80000005u, std::string(8, 'x'), 40)},
        {"length below 4 + pad", dataRecord(20, "", 10)},
        {"no data after the pad", dataRecord(8, "", 12)},
        {"data above 4096", dataRecord(0, std::string(4100, 'x'))},
        {"handshake type", dataRecord(0, "abc", -1, 22)},
        {"version 3.0", dataRecord(0, "abc", -1, 23, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        CSSLNet net;
        net.Setfd(wire.ours());
        wire.send(c.record);
        char buf[64];
        // Every case yields the same code, -103.
        EXPECT_EQ(net.Read(buf, sizeof buf), -103);
    }
    Wire closed;
    CSSLNet net;
    net.Setfd(closed.ours());
    // The peer closes only its sending half, so Read sees end of stream.
    shutdown(closed.peer(), SHUT_WR);
    char buf[8];
    EXPECT_EQ(net.Read(buf, sizeof buf), -101);
}

// ReadExact ends at its time-out however the peer holds a record back: cut
// off inside its head, its pad or its data (-1, and the next call goes on
// from the bytes kept once the rest comes), or dripped a byte at a time with
// each byte well within the time-out.
TEST(Pd45Lookalike, ReadExactEndsAtItsTimeOutWhereverTheRecordStops)
{
    const std::string data = "0123456789";
    // 9 + 18 + 10 = 37 bytes: head at 0-4, pad count at 5-8, pad at 9-26, data at 27-36.
    const std::string record = dataRecord(18, data);  // 9 + 18 pad + 10
    struct Cut {
        const char* name;
        size_t at;
        // The cut at 30 delivers data bytes 27, 28 and 29, which the timed-out call has already
        // copied out.
        size_t handedOut;  // data bytes the timed-out call took
    };
    for (const Cut& c : {Cut{"inside the head", 4, 0}, Cut{"inside the pad", 12, 0}, Cut{"inside the data", 30, 3}}) {
        SCOPED_TRACE(c.name);
        Wire wire;
        CSSLNet net;
        net.Setfd(wire.ours());
        wire.send(record.substr(0, c.at));
        char buf[10];
        // resultWithin runs the call with a 30 s guard and runs the shutdown lambda if the guard
        // expires, so a hang fails the test instead of blocking it.
        ASSERT_EQ(resultWithin(
                      30s, [&] { return net.ReadExact(buf, 10, 1, 0); }, [&] { shutdown(wire.peer(), SHUT_RDWR); }),
                  std::optional<int>(-1))
            << "ReadExact outlived its time-out";
        // The rest of the record arrives; bytes of the head or pad held from the cut call must be
        // combined with it.
        wire.send(record.substr(c.at));
        const int rest = static_cast<int>(data.size() - c.handedOut);
        // Only the data the first call did not hand out is still owed: 10 for the head and pad
        // cuts, 7 for the data cut.
        ASSERT_EQ(net.ReadExact(buf, rest, 5, 0), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(rest)), data.substr(c.handedOut));
    }
    Wire wire;
    CSSLNet net;
    net.Setfd(wire.ours());
    // At one byte per 100 ms the 37-byte record takes about 3.7 s, so the 1 s limit must cover the
    // whole call and not each byte.
    Dripper drip(wire.peer(), record, 100ms);
    char buf[10];
    EXPECT_EQ(resultWithin(30s, [&] { return net.ReadExact(buf, 10, 1, 0); }, [&] { shutdown(wire.peer(), SHUT_RDWR); }),
              std::optional<int>(-1))
        << "a record dripping in 37 bytes, 100 ms apart, ends a 1 s ReadExact";
}

// A handshake flight that drips in a byte at a time, each byte within the
// time a wait may take, ends the handshake at the first record that does
// not come whole within its wait (1 s here), on either side, instead of
// holding it for minutes.
TEST(Pd45Lookalike, DrippingFlightEndsTheHandshakeAtItsLimit)
{
    {
        SCOPED_TRACE("client side, the server hello drips");
        Wire wire;
        CSSLNet net;
        // Each wait of the handshake is limited to 1 s.
        net.setHandshakeWait(1);
        net.Setfd(wire.ours());
        Dripper drip(wire.peer(), std::string(reinterpret_cast<const char*>(server_hello), server_helloSize), 20ms);
        const auto r = resultWithin(30s, [&] { return net.dossl_connect(); }, [&] { shutdown(wire.peer(), SHUT_RDWR); });
        ASSERT_TRUE(r.has_value()) << "the handshake outlived its limit";
        // Any negative result counts; the test does not pin the code.
        EXPECT_LT(*r, 0);
    }
    {
        SCOPED_TRACE("server side, the client hello drips");
        Wire wire;
        CSSLNet net;
        net.setHandshakeWait(1);
        // 102 bytes (5-byte head + 97) at 300 ms each would take about 30 s.
        Dripper drip(wire.peer(), handshakeRecord(22, 97), 300ms);
        const auto r = resultWithin(30s, [&] { return net.dossl_accept(wire.ours()); },
                                    [&] { shutdown(wire.peer(), SHUT_RDWR); });
        ASSERT_TRUE(r.has_value()) << "the handshake outlived its limit";
        EXPECT_LT(*r, 0);
    }
}

// Sends each record of `bytes` (5-byte headers, the length in bytes 3-4)
// `pace` after the last, until they are out or the wire closes.
class RecordPacer {
public:
    // The thread starts in the initializer list. stop_ is declared before thread_, so it is
    // already initialized when the thread first reads it.
    RecordPacer(int fd, std::string bytes, std::chrono::milliseconds pace)
        : thread_([this, fd, bytes = std::move(bytes), pace] { run(fd, bytes, pace); })
    {
    }
    // Setting stop_ ends the pacing wait within one 5 ms step, but it does not end a send that is
    // already blocked.
    ~RecordPacer()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    void run(int fd, const std::string& bytes, std::chrono::milliseconds pace)
    {
        // Only a complete 5-byte head is sent; trailing bytes too short for a head are dropped.
        for (size_t at = 0; at + 5 <= bytes.size() && !stop_.load();) {
            const auto* head = reinterpret_cast<const unsigned char*>(bytes.data() + at);
            // A record is 5 + the big-endian length in bytes 3-4, cut to what remains; a head with
            // length 0x004a gives 79 bytes.
            const size_t size = std::min(bytes.size() - at, 5 + (static_cast<size_t>(head[3]) << 8 | head[4]));
            // Sleeps in 5 ms steps so that stop_ is checked while it waits.
            for (auto end = std::chrono::steady_clock::now() + pace; !stop_.load() && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(5ms);
            // A short or failed send ends the pacer, for example once the wire is shut down.
            if (::send(fd, bytes.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                return;
            at += size;
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A peer that sends its flights a record at a time, each record well
// inside the wait it meets (1 s here), keeps every wait of the handshake;
// the handshake's ceiling (lowered to 2 s) ends it on either side, where
// the seven server records (four client records) would have taken it
// through after 4.9 s (2.8 s). The failed handshake tells the ceiling
// apart; the elapsed bound only shows it ended well before the test's
// guard (under ThreadSanitizer on two loaded cores it took up to 11.6 s).
TEST(Pd45Lookalike, RecordByRecordPeerEndsAtTheHandshakesCeiling)
{
    // The handshake ceiling drops to 2000 ms; the constants come back when `lowered` goes out of
    // scope at the end of the test.
    pd45test::LoweredCeilings lowered({.handshakeMs = 2000});
    const auto serverFlights = std::string(reinterpret_cast<const char*>(server_hello), server_helloSize) +
                               std::string(reinterpret_cast<const char*>(server_ans), server_ansSize);
    const auto clientFlights = std::string(reinterpret_cast<const char*>(clientHello), clientHelloSize) +
                               std::string(reinterpret_cast<const char*>(clientAns), clientAnsSize);
    for (const bool connecting : {true, false}) {
        SCOPED_TRACE(connecting ? "connecting side" : "accepting side");
        Wire wire;
        CSSLNet net;
        net.setHandshakeWait(1);
        // 700 ms per record stays inside each 1 s wait, so only the 2 s ceiling can end the
        // handshake.
        RecordPacer pacer(wire.peer(), connecting ? serverFlights : clientFlights, 700ms);
        const auto start = std::chrono::steady_clock::now();
        const auto r = resultWithin(
            30s,
            [&] {
                // The accepting side takes the descriptor as an argument; the connecting side
                // needs Setfd first.
                if (!connecting)
                    return net.dossl_accept(wire.ours());
                net.Setfd(wire.ours());
                return net.dossl_connect();
            },
            [&] { shutdown(wire.peer(), SHUT_RDWR); });
        ASSERT_TRUE(r.has_value()) << "the handshake does not end";
        EXPECT_LT(*r, 0) << "the handshake went on past its ceiling";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // Makes any send still under way in the pacer fail. The pacer, declared after `wire`, is
        // destroyed and joined before the socket closes.
        shutdown(wire.peer(), SHUT_RDWR);
    }
}

TEST(Pd45Lookalike, ClientHandshakeCodes)
{
    const std::string goodHello = std::string(reinterpret_cast<const char*>(server_hello), server_helloSize);
    struct Case {
        const char* name;
        std::string serverBytes;
        int code;
    };
    // Each case pairs the server's bytes with the code dossl_connect should return; "answer
    // missing" sends a valid hello and then closes.
    const Case cases[] = {
        {"version 3.0", handshakeRecord(22, 74, 3, 0), -12},
        {"body above 2048", handshakeRecord(22, 2049), -13},
        {"wrong type", handshakeRecord(23, 10), -12},
        {"second record cut", handshakeRecord(22, 74) + handshakeRecord(22, 1091).substr(0, 100), -24},
        {"answer missing", goodHello, -41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        CSSLNet net;
        net.setHandshakeWait(1);
        net.Setfd(wire.ours());
        wire.send(c.serverBytes);
        // For every case except the cut record, the peer closes its sending half so the client
        // sees end of stream. For -24 the peer stays open, so the cut record ends at the 1 s wait.
        if (c.code != -24)
            shutdown(wire.peer(), SHUT_WR);
        EXPECT_EQ(net.dossl_connect(), c.code);
        // Every expected code must have its own message in the error table.
        EXPECT_NE(std::string(TalmErrorNo::GetDAZIHandShakeError(c.code)), "Error Check Not Found.");
    }
    // A peer that never sends anything must end dossl_connect with -1 after its wait.
    Wire silent;
    CSSLNet net;
    net.setHandshakeWait(1);
    net.Setfd(silent.ours());
    EXPECT_EQ(net.dossl_connect(), -1);
}

TEST(Pd45Lookalike, AcceptingSideIsLenientAndBounded)
{
    struct Case {
        const char* name;
        std::string clientBytes;
        int code;
    };
    // A 3.0 hello with a 97-byte body, the prefix of the later cases.
    const std::string hello30 = handshakeRecord(22, 97, 3, 0);
    const Case cases[] = {
        {"silent client", "", -11},
        {"hello over 2048", handshakeRecord(22, 2049), -13},
        {"version 2.1 hello, no answer", handshakeRecord(22, 97, 2, 1), -61},
        {"version 3.0 hello, long key exchange", hello30 + handshakeRecord(22, 2049), -63},
        {"change cipher spec of wrong type", hello30 + handshakeRecord(22, 262) + handshakeRecord(22, 1), -72},
        {"finished cut short", hello30 + handshakeRecord(22, 262) + handshakeRecord(20, 1) + handshakeRecord(22, 48).substr(0, 20), -84},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        CSSLNet net;
        net.setHandshakeWait(1);
        wire.send(c.clientBytes);
        // Every case ends in end of stream, so no case depends on a wait running out.
        shutdown(wire.peer(), SHUT_WR);
        EXPECT_EQ(net.dossl_accept(wire.ours()), c.code);
    }
}

TEST(Pd45Lookalike, ServerStepMachine)
{
    PD4SSL server;
    const char* hello = reinterpret_cast<const char*>(clientHello);
    // Lengths of 4, 6 and 101 bytes of the hello are all turned away with -10001.
    EXPECT_EQ(server.Do_ssl(hello, 4), -10001);
    EXPECT_EQ(server.Do_ssl(hello, 6), -10001);
    EXPECT_EQ(server.Do_ssl(hello, 101), -10001);
    ASSERT_EQ(server.Do_ssl(hello, static_cast<int>(clientHelloSize)), 0);
    EXPECT_EQ(server.GetSSLStep(), PD4SSL_HELLO);
    // After a complete hello the server has 1184 bytes to send; after the answer it has 149.
    EXPECT_EQ(server.GetSendBufferLength(), 1184);
    // Sending the hello again after the HELLO step gives -10002.
    EXPECT_EQ(server.Do_ssl(hello, static_cast<int>(clientHelloSize)), -10002);
    ASSERT_EQ(server.Do_ssl(reinterpret_cast<const char*>(clientAns), static_cast<int>(clientAnsSize)), 0);
    EXPECT_EQ(server.GetSSLStep(), PD4SSL_ANSWER);
    EXPECT_EQ(server.GetSendBufferLength(), 149);
    server.SSLStarted();
    // After SSLStarted every handshake input gives -10000.
    EXPECT_EQ(server.Do_ssl(hello, static_cast<int>(clientHelloSize)), -10000);

    SSLClient client;
    const std::string v30 = handshakeRecord(22, 4, 3, 0);
    // Three bytes are too few for is_serverHello (-10001). Nine bytes of a 3.0 record give -10003
    // for is_serverHello and -10002 for is_serverAns.
    EXPECT_EQ(client.is_serverHello(v30.data(), 3), -10001);
    EXPECT_EQ(client.is_serverHello(v30.data(), 9), -10003);
    EXPECT_EQ(client.is_serverAns(v30.data(), 9), -10002);
    EXPECT_EQ(client.is_sslData(v30.data(), 22), -1);
    client.SetSendDataLen(300);
    // The send header is type 23, version 3.1 and the length 300 = 0x012c, big-endian.
    EXPECT_EQ(std::string(client.GetSendBuffer(), 5), std::string("\x17\x03\x01\x01\x2c", 5));
}

TEST(Pd45Lookalike, OwnTransportsTalk)
{
    CSSLNet listener;
    const int port = freeTcpPort();
    ASSERT_EQ(listener.Listen(port, nullptr), 0);
    int accepted = -1;
    // Accept blocks until a connector finishes its handshake, so it runs on a thread while Connect
    // runs here.
    std::thread server([&] { accepted = listener.Accept(0, 0); });
    CSSLNet client;
    char ip[] = "127.0.0.1";
    ASSERT_EQ(client.Connect(nullptr, port, ip, 2, 0), 0);
    server.join();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(listener.GetAcceptRet(), 1);
    CSSLNet served;
    served.Setfd(accepted);
    std::string big(10000, 'z');
    // 10000 bytes leave as three records of 4096, 4096 and 1808 bytes; ReadExact must put them
    // back together.
    ASSERT_EQ(client.Write(big.data(), static_cast<int>(big.size())), 0);
    std::string got(big.size(), '\0');
    ASSERT_EQ(served.ReadExact(got.data(), static_cast<int>(got.size()), 2, 0), 0);
    EXPECT_EQ(got, big);
    client.Close();
    served.Close();
    listener.CloseAccept();

    // Connect to a closed port, and to an unresolvable name.
    CSSLNet failing;
    // The port was closed by CloseAccept, so the connection is refused and Connect returns -2000.
    EXPECT_EQ(failing.Connect(nullptr, port, ip, 1, 0), -2000);
    EXPECT_EQ(failing.Connect("no-such-host.invalid", port, nullptr, 1, 0), -1);
    // Clears the shared error code so the check below sees only what Connectex sets.
    RErrorCode::GetInstance()->SetRErrorCode(0);
    EXPECT_EQ(failing.Connectex(nullptr, port, ip, nullptr, 0, nullptr, nullptr, 1, 0), -2000);
    EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + 4005);
}

// Closing the listener while Accept shakes hands with a connector that
// says nothing ends that handshake at once: whoever closes (a session's
// close joining its accept thread) does not wait out the connector's first
// wait (20 s), nor a connector that keeps every wait up to the handshake's
// ceiling. The listener listens again afterwards.
TEST(Pd45Lookalike, CloseAcceptEndsAConnectorsHandshake)
{
    CSSLNet listener;
    const int port = freeTcpPort();
    ASSERT_EQ(listener.Listen(port, nullptr), 0);
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(0, 0); });
    // A plain TCP connector that never sends a hello, so Accept stays in its handshake.
    CTCPIPNet silent;
    char ip[] = "127.0.0.1";
    ASSERT_EQ(silent.Connect(nullptr, port, ip, 2, 0), 0);
    // Gives Accept time to take the connection and begin the handshake before the close.
    std::this_thread::sleep_for(300ms);
    const auto closing = std::chrono::steady_clock::now();
    listener.CloseAccept();
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "the connector's handshake held the close";
    // The interrupted Accept reports -1; the close must take less than 5 s.
    EXPECT_EQ(accepted.get(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    silent.Close();

    // The same port must listen and complete an accept again after CloseAccept.
    ASSERT_EQ(listener.Listen(port, nullptr), 0);
    auto again = std::async(std::launch::async, [&] { return listener.Accept(0, 0); });
    CSSLNet client;
    EXPECT_EQ(client.Connect(nullptr, port, ip, 2, 0), 0);
    const int fd = again.get();
    EXPECT_GE(fd, 0);
    client.Close();
    // The accepted descriptor is not owned by any CSSLNet here, so it is closed directly.
    if (fd >= 0)
        close(fd);
    listener.CloseAccept();
}

TEST(Pd45Lookalike, HandshakeRecordsAfterSetfdFail)
{
    Wire wire;
    CSSLNet net;
    net.Setfd(wire.ours());
    wire.send(std::string(reinterpret_cast<const char*>(clientHello), clientHelloSize));
    char buf[16];
    // Once Setfd has put the object in data mode, a handshake record arriving on the wire is
    // refused like a hostile record.
    EXPECT_EQ(net.Read(buf, sizeof buf), -103);
}

TEST(Pd45Lookalike, WithTheBaseSocketLibraryBothWays)
{
    // libzkbasenet connects, libpd45 accepts.
    {
        CSSLNet listener;
        const int port = freeTcpPort();
        ASSERT_EQ(listener.Listen(port, nullptr), 0);
        int accepted = -1;
        std::thread server([&] { accepted = listener.Accept(0, 0); });
        // The other library connects with its own fake-SSL mode and must agree with libpd45 on the
        // handshake and on record framing.
        ZKNetBaseSocket base(NET_MODE_FAKE_SSL);
        ASSERT_EQ(base.Connect("127.0.0.1", port, 2, 0), 0);
        server.join();
        ASSERT_GE(accepted, 0);
        CSSLNet served;
        served.Setfd(accepted);
        const std::string hello(5000, 'h');
        // 5000 bytes leave as two records, which ReadExact must rejoin.
        ASSERT_EQ(base.Write(hello.data(), static_cast<int>(hello.size())), 0);
        std::string got(hello.size(), '\0');
        ASSERT_EQ(served.ReadExact(got.data(), static_cast<int>(got.size()), 2, 0), 0);
        EXPECT_EQ(got, hello);
        char reply[] = "reply from pd45";
        // sizeof counts the terminating NUL, so the zero-initialized buffer on the other end ends
        // up a complete C string for EXPECT_STREQ.
        ASSERT_EQ(served.Write(reply, sizeof reply), 0);
        char back[32] = {};
        ASSERT_EQ(base.ReadExact(back, sizeof reply, 2, 0), 0);
        EXPECT_STREQ(back, reply);
        base.Close();
        served.Close();
        listener.CloseAccept();
    }
    // libpd45 connects, libzkbasenet accepts.
    {
        ZKNetBaseSocket base(NET_MODE_FAKE_SSL);
        const int port = freeTcpPort();
        ASSERT_EQ(base.Listen(port, "127.0.0.1"), 0);
        int accepted = -1;
        std::thread server([&] { accepted = base.Accept(); });
        CSSLNet client;
        char ip[] = "127.0.0.1";
        ASSERT_EQ(client.Connect(nullptr, port, ip, 2, 0), 0);
        server.join();
        ASSERT_GE(accepted, 0);
        char data[] = "after the base library's handshake";
        ASSERT_EQ(client.Write(data, sizeof data), 0);
        CSSLNet reader;
        // The accepted descriptor is read through a CSSLNet, so the records built by libpd45's
        // client are checked by libpd45's own reader.
        reader.Setfd(accepted);
        char got[64] = {};
        ASSERT_EQ(reader.ReadExact(got, sizeof data, 2, 0), 0);
        EXPECT_STREQ(got, data);
        client.Close();
        reader.Close();
        base.Close();
    }
}

} // namespace
