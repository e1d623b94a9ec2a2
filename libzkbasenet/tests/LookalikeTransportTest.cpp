// The look-alike TLS transport against a fixture peer that speaks the wire
// format with its own codec (LookalikeWire): the handshake flights in both
// roles, the data-record framing, partial reads, hostile records and the
// handshake's failure codes, and reads bounded by their time-out whatever
// the peer holds back.
#include "LookalikeWire.h"
#include "NetTestSupport.h"
#include "StallingPeers.h"
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using lookalike_wire::Bytes;
using lookalike_wire::FlightLog;
using lookalike_wire::makeDataRecord;
using lookalike_wire::makeRawDataRecord;
using lookalike_wire::makeRecord;
using lookalike_wire::readRecord;
using lookalike_wire::writeFull;
using zktest::Fd;
using zktest::Listener;

namespace {

// A client facade that completed the handshake with the fixture, and the
// fixture's end of the connection.
struct Session {
    Listener listener;
    ZKNetBaseSocket client{NET_MODE_FAKE_SSL};
    Fd peer;
    FlightLog log;
};

void openSession(Session& s)
{
    auto server = std::async(std::launch::async, [&s] {
        const int fd = s.listener.accept();
        const bool ok = fd >= 0 && lookalike_wire::serveHandshake(fd, s.log);
        return ok ? fd : -1;
    });
    ASSERT_EQ(s.client.Connect("127.0.0.1", s.listener.port(), 5, 0), 0);
    s.peer.reset(server.get());
    ASSERT_GE(s.peer.get(), 0);
}

bool quietFor(int fd, int ms)
{
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 0;
}

}  // namespace

TEST(LookalikeTransport, ClientFlightsSeenByThePeer)
{
    Session s;
    openSession(s);
    EXPECT_EQ(s.log.flightSizes, (std::vector<std::size_t>{102, 326}));
    EXPECT_EQ(s.log.recordTypes, (std::vector<std::vector<int>>{{22}, {22, 20, 22}}));
    EXPECT_EQ(s.log.firstBytes, (Bytes{0x16, 0x03, 0x01, 0x00, 0x61, 0x01, 0x00, 0x00, 0x5d}));
    EXPECT_EQ(s.client.GetSocket() >= 0, true);
}

TEST(LookalikeTransport, ServerFlightsSeenByThePeerAndLibraryAgainstItself)
{
    const int port = curalis::testing::freeTcpPort();
    ZKNetBaseSocket server(NET_MODE_FAKE_SSL);
    ASSERT_EQ(server.Listen(port, "127.0.0.1"), 0);

    FlightLog log;
    auto peer = std::async(std::launch::async, [&] {
        Fd fd(zktest::connectLoopback(port));
        return fd.get() >= 0 && lookalike_wire::clientHandshake(fd.get(), log);
    });
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    Fd acceptedFd(accepted);
    ASSERT_TRUE(peer.get());
    EXPECT_EQ(log.flightSizes, (std::vector<std::size_t>{1184, 149}));
    EXPECT_EQ(log.recordTypes, (std::vector<std::vector<int>>{{22, 22, 22}, {20, 22, 23, 23}}));

    // Our own client against our own server.
    auto own = std::async(std::launch::async, [&] { return server.Accept(); });
    ZKNetBaseSocket client(NET_MODE_FAKE_SSL);
    EXPECT_EQ(client.Connect("127.0.0.1", port, 5, 0), 0);
    const int second = own.get();
    EXPECT_GE(second, 0);
    Fd secondFd(second);
}

TEST(LookalikeTransport, WritesAreFramedInPaddedRecords)
{
    const struct {
        int size;
        std::vector<int> payloads;
    } cases[] = {
        {1, {1}}, {27, {27}}, {28, {28}}, {29, {29}}, {4096, {4096}}, {4097, {4096, 1}}, {5000, {4096, 904}},
    };
    Session s;
    openSession(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = zktest::patternBytes(std::size_t(c.size));
        ASSERT_EQ(s.client.Write(data.data(), c.size), 0);
        std::string received;
        for (int expected : c.payloads) {
            auto r = readRecord(s.peer.get());
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->type, 23);
            EXPECT_EQ(r->major, 3);
            EXPECT_EQ(r->minor, 1);
            auto d = lookalike_wire::decodeDataBody(r->body);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(int(d->payload.size()), expected);
            EXPECT_EQ(d->padCount, std::uint32_t((28 - expected % 28) % 28));
            EXPECT_EQ(r->body.size(), 4 + d->padCount + d->payload.size());
            received.append(d->payload.begin(), d->payload.end());
        }
        EXPECT_EQ(received, data);
        EXPECT_TRUE(quietFor(s.peer.get(), 20)) << "no further record";
    }
}

// A write far larger than one send's worth of records, and a reader that
// takes whole blocks of many records: every record keeps its framing and
// every byte arrives in order, in both directions.
TEST(LookalikeTransport, LargeWritesAndBufferedReadsKeepEveryRecord)
{
    Session s;
    openSession(s);
    const int size = 300 * 4096 + 123;
    const std::string data = zktest::patternBytes(std::size_t(size));
    auto writer = std::async(std::launch::async, [&] { return s.client.Write(data.data(), size); });
    // A failed assertion returns early: the futures' threads must not stay blocked.
    struct Unblock {
        int fd;
        ~Unblock() { ::shutdown(fd, SHUT_RDWR); }
    } unblockWriter{s.peer.get()};
    std::string received;
    for (int left = size; left > 0; left -= 4096) {
        const int expected = left < 4096 ? left : 4096;
        auto r = readRecord(s.peer.get());
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->type, 23);
        auto d = lookalike_wire::decodeDataBody(r->body);
        ASSERT_TRUE(d.has_value());
        ASSERT_EQ(int(d->payload.size()), expected);
        ASSERT_EQ(d->padCount, std::uint32_t((28 - expected % 28) % 28));
        received.append(d->payload.begin(), d->payload.end());
    }
    EXPECT_EQ(writer.get(), 0);
    EXPECT_EQ(received, data);

    // The peer sends records of every size from 1 to 600 bytes back to back;
    // each Read hands out the rest of one record at most.
    Bytes wire;
    std::string sent;
    std::vector<int> sizes;
    for (int n = 1; n <= 600; ++n) {
        const std::string payload = zktest::patternBytes(std::size_t(n)).substr(0, std::size_t(n));
        const Bytes record = makeDataRecord(Bytes(payload.begin(), payload.end()));
        wire.insert(wire.end(), record.begin(), record.end());
        sent += payload;
        sizes.push_back(n);
    }
    auto peerWriter = std::async(std::launch::async, [&] { return writeFull(s.peer.get(), wire.data(), wire.size()); });
    Unblock unblockPeer{s.peer.get()};
    std::string got;
    std::vector<char> buf(5000);
    for (int n : sizes) {
        int inRecord = 0;
        while (inRecord < n) {
            ASSERT_GT(s.client.IsReadable(5, 0), 0);
            const int r = s.client.Read(buf.data(), int(buf.size()));
            ASSERT_GT(r, 0);
            ASSERT_LE(inRecord + r, n) << "a read crossed into the next record";
            got.append(buf.data(), std::size_t(r));
            inRecord += r;
        }
    }
    EXPECT_TRUE(peerWriter.get());
    EXPECT_EQ(got, sent);
}

TEST(LookalikeTransport, ReadsDeliverOneRecordInPiecesAndNeverCrossIntoTheNext)
{
    Session s;
    openSession(s);
    const std::string first = zktest::patternBytes(100);
    const Bytes record = makeDataRecord(Bytes(first.begin(), first.end()));
    const Bytes next = makeDataRecord(Bytes{'n', 'e', 'x', 't'});
    // The first record arrives in three parts, splitting its header.
    ASSERT_TRUE(writeFull(s.peer.get(), record.data(), 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(writeFull(s.peer.get(), record.data() + 3, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(writeFull(s.peer.get(), record.data() + 43, record.size() - 43));
    ASSERT_TRUE(writeFull(s.peer.get(), next.data(), next.size()));

    char buf[200];
    int got = 0;
    while (got < 10) {
        const int r = s.client.Read(buf + got, 10 - got);
        ASSERT_GT(r, 0);
        got += r;
    }
    EXPECT_EQ(std::string(buf, 10), first.substr(0, 10));
    const int pending = s.client.IsReadable(0, 0);
    EXPECT_GT(pending, 0);
    EXPECT_LE(pending, 90);
    std::string rest;
    while (int(rest.size()) < 90) {
        const int r = s.client.Read(buf, sizeof buf);
        ASSERT_GT(r, 0);
        ASSERT_LE(int(rest.size()) + r, 90) << "a read crossed into the next record";
        rest.append(buf, std::size_t(r));
    }
    EXPECT_EQ(rest, first.substr(10));
    EXPECT_EQ(s.client.ReadExact(buf, 4, 2, 0), 0);
    EXPECT_EQ(std::string(buf, 4), "next");
}

// ReadExact ends at its time-out however the peer holds the record back:
// cut off inside its head, its pad or its data (-1, the time-out, and once
// the rest comes the next call goes on from the bytes kept), or dripped a
// byte at a time, each byte well within the time-out (a wait per byte would
// let it run on).
TEST(LookalikeTransport, ReadExactEndsAtItsTimeOutWhereverTheRecordStops)
{
    using namespace std::chrono_literals;
    const std::string data = "0123456789";
    const Bytes record = makeDataRecord(Bytes(data.begin(), data.end()));  // 9 + 18 pad + 10
    const struct {
        const char* what;
        std::size_t cut;
        std::size_t handedOut;  // data bytes the timed-out call took
    } cuts[] = {{"inside the head", 4, 0}, {"inside the pad", 12, 0}, {"inside the data", 9 + 18 + 3, 3}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.what);
        Session s;
        openSession(s);
        ASSERT_TRUE(writeFull(s.peer.get(), record.data(), c.cut));
        char buf[10];
        const auto r = curalis::testing::resultWithin(
            30s, [&] { return s.client.ReadExact(buf, 10, 1, 0); }, [&] { ::shutdown(s.peer.get(), SHUT_RDWR); });
        ASSERT_EQ(r, std::optional<int>(-1)) << "ReadExact outlived its time-out";
        EXPECT_EQ(s.client.GetLastErrorNo(), 34010);
        ASSERT_TRUE(writeFull(s.peer.get(), record.data() + c.cut, record.size() - c.cut));
        const int rest = int(data.size() - c.handedOut);
        ASSERT_EQ(s.client.ReadExact(buf, rest, 5, 0), 0);
        EXPECT_EQ(std::string(buf, std::size_t(rest)), data.substr(c.handedOut));
    }
    Session s;
    openSession(s);
    curalis::testing::Dripper drip(s.peer.get(), std::string(record.begin(), record.end()), 100ms);
    char buf[10];
    EXPECT_EQ(curalis::testing::resultWithin(
                  30s, [&] { return s.client.ReadExact(buf, 10, 1, 0); },
                  [&] { ::shutdown(s.peer.get(), SHUT_RDWR); }),
              std::optional<int>(-1))
        << "a record dripping in 37 bytes, 100 ms apart, ends a 1 s ReadExact";
}

TEST(LookalikeTransport, HostileRecordsAreRefusedWithoutOverRead)
{
    const Bytes payload(40, 'p');
    const struct {
        const char* what;
        Bytes record;
    } cases[] = {
        {"handshake type where data is due", makeRecord(22, Bytes(44, 0))},
        {"version 3.0", [] { Bytes b = makeDataRecord(Bytes(28, 1)); b[2] = 0; return b; }()},
        {"pad count 28", makeRawDataRecord(23, 4 + 28 + 40, 28, Bytes(68, 0))},
        {"pad count 0x7fffffff", makeRawDataRecord(23, 44, 0x7fffffff, payload)},
        {"length below 4 + pad", makeRawDataRecord(23, 10, 20, payload)},
        {"length equal to 4 + pad", makeRawDataRecord(23, 24, 20, payload)},
        {"length below the pad count field", makeRawDataRecord(23, 2, 0, payload)},
        {"payload above 4096", makeRawDataRecord(23, 60000, 0, payload)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        openSession(s);
        ASSERT_TRUE(writeFull(s.peer.get(), c.record.data(), c.record.size()));
        char buf[64];
        EXPECT_EQ(s.client.Read(buf, sizeof buf), -103);
        EXPECT_EQ(s.client.GetLastErrorNo(), 34010);
    }
}

TEST(LookalikeTransport, TruncatedRecordsFailWithTheirStep)
{
    const struct {
        const char* what;
        Bytes bytes;
        int expected;
    } cases[] = {
        {"header cut short", Bytes{23, 3, 1, 0}, -101},
        {"pad cut short", makeRawDataRecord(23, 4 + 27 + 1, 27, Bytes(5, 0)), -102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        openSession(s);
        ASSERT_TRUE(writeFull(s.peer.get(), c.bytes.data(), c.bytes.size()));
        ::shutdown(s.peer.get(), SHUT_WR);
        char buf[64];
        EXPECT_EQ(s.client.Read(buf, sizeof buf), c.expected);
    }
}

// A fixture server whose server hello is broken in one place.
TEST(LookalikeTransport, HandshakeFailuresGiveTheStepCode)
{
    auto valid = [](std::size_t n) { return makeRecord(22, Bytes(n, 0)); };
    const struct {
        const char* what;
        std::vector<Bytes> serverHello;
        int expected;
    } cases[] = {
        {"first record version 3.0", {makeRecord(22, Bytes(74, 0), 3, 0)}, -12},
        {"first record too long", {makeRecord(22, Bytes(2049, 0))}, -13},
        {"first record body cut", {Bytes{22, 3, 1, 0, 74, 1, 2}}, -14},
        {"second record of type 20", {valid(74), makeRecord(20, Bytes(1, 1))}, -22},
        {"third record too long", {valid(74), valid(1091), makeRecord(22, Bytes(2049, 0))}, -33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener;
        Fd client(zktest::connectLoopback(listener.port()));
        Fd server(listener.accept());
        ASSERT_GE(server.get(), 0);
        auto fixture = std::async(std::launch::async, [&] {
            auto hello = readRecord(server.get());
            for (const auto& r : c.serverHello) {
                writeFull(server.get(), r.data(), r.size());
            }
            ::shutdown(server.get(), SHUT_WR);
            return hello.has_value();
        });
        ZKNetBaseSocket s(NET_MODE_FAKE_SSL);
        EXPECT_EQ(s.SetSocket(client.get()), c.expected);
        EXPECT_EQ(s.GetLastErrorNo(), 34005);
        EXPECT_EQ(s.GetSocket(), -1) << "not adopted: the caller closes it";
        EXPECT_TRUE(fixture.get());
        s.Close();
        EXPECT_NE(::fcntl(client.get(), F_GETFD), -1) << "Close left the caller's descriptor alone";
    }
}

TEST(LookalikeTransport, OneHandshakePerDescriptorUntilClose)
{
    Listener listener;
    ZKNetBaseSocket s(NET_MODE_FAKE_SSL);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = zktest::connectLoopback(listener.port());
        Fd peer(listener.accept());
        FlightLog log;
        auto fixture = std::async(std::launch::async, [&] { return lookalike_wire::serveHandshake(peer.get(), log); });
        ASSERT_EQ(s.SetSocket(fd), 0);
        ASSERT_TRUE(fixture.get());
        EXPECT_EQ(s.SetSocket(fd), 0);
        EXPECT_TRUE(quietFor(peer.get(), 100)) << "no second hello on the same descriptor";
        s.Close();
    }
}

TEST(LookalikeTransport, ConnectFailuresGiveTheirCodes)
{
    ZKNetBaseSocket s(NET_MODE_FAKE_SSL);
    EXPECT_EQ(s.Connect("", 1, 1, 0), -3000);
    EXPECT_EQ(s.GetLastErrorNo(), 34006);
    EXPECT_EQ(s.Connect("0.0.0.0", 1, 1, 0), -3000);
    int port;
    {
        Listener l;
        port = l.port();
    }
    EXPECT_EQ(s.Connect("127.0.0.1", port, 1, 0), -2000);
    EXPECT_EQ(s.GetLastErrorNo(), 34006);

    // A server that closes at once fails the handshake.
    Listener listener;
    auto closer = std::async(std::launch::async, [&] { Fd fd(listener.accept()); });
    EXPECT_EQ(s.Connect("127.0.0.1", listener.port(), 2, 0), -1000);
    EXPECT_EQ(s.GetLastErrorNo(), 34005);
}

TEST(LookalikeTransport, CloseFromAnotherThreadWakesABlockedReader)
{
    Session s;
    openSession(s);
    const int fd = s.client.GetSocket();
    auto reader = std::async(std::launch::async, [&s] {
        char buf[64];
        return s.client.Read(buf, sizeof buf);
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    s.client.Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(reader.get(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(LookalikeTransport, AcceptClosesAConnectionWhoseHandshakeFails)
{
    const int port = curalis::testing::freeTcpPort();
    ZKNetBaseSocket server(NET_MODE_FAKE_SSL);
    ASSERT_EQ(server.Listen(port, "127.0.0.1"), 0);
    Fd client(zktest::connectLoopback(port));
    ASSERT_GE(client.get(), 0);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(writeFull(client.get(), request, sizeof request - 1));
    EXPECT_EQ(server.Accept(), -1);
    EXPECT_EQ(server.GetLastErrorNo(), 34008);
    char c;
    // Closed with our request unread: the end arrives as a reset or as end of stream.
    EXPECT_LE(::recv(client.get(), &c, 1, 0), 0) << "the server closed the connection";
}
