// The socket client's framing and scrambling on a plain TCP connection: what
// leaves on the wire, packets as they arrive (split lengths, empty bodies,
// lengths over the bound), errors, and closing under a blocked reader.
#include "session/BitCrossModule.h"
#include "session/ZKBaseSocketClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Records what the client hands its delegate, with both lists behind one mutex, because the
// callbacks may come from the client's receive thread while the test thread reads them.
struct Collector : ZKBaseSocketClientDelegate {
    void recvRawData(const Bytes& packet) override
    {
        std::lock_guard lock(mutex);
        packets.push_back(packet);
        // Notifying after each push lets a waiter in waitFor re-check its condition at once
        // instead of sleeping out the timeout.
        changed.notify_all();
    }
    void socketError(const SocketErrorRecord& e) override
    {
        std::lock_guard lock(mutex);
        errors.push_back(e);
        changed.notify_all();
    }
    // Blocks for up to 5 s until done() holds, re-evaluating it under the lock on each
    // notification. A false result means the timeout passed, and the callers turn that into a
    // failed ASSERT instead of a hang.
    bool waitFor(const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, done);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> packets;
    std::vector<SocketErrorRecord> errors;
};

// A plain TCP client connected to a server end the test drives by hand.
class BaseSocketClientConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The address is value-initialized, so sin_port is 0 and bind lets the kernel choose a
        // free loopback port, which getsockname then reads back for the client.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // The delegate is set before connecting so that an error raised while connecting also
        // reaches the collector.
        client.setDelegate(&collector);
        // Connecting before accept works because listen with a backlog of 1 already queues the
        // incoming connection. accept4 then returns the server end.
        ASSERT_TRUE(client.connectWithHost("127.0.0.1", ntohs(a.sin_port)));
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(server, 0);
    }
    void TearDown() override
    {
        client.closeSocket();
        // The guard matters because PeerClosingIsReportedOnce closes the server end itself and
        // leaves -1 here.
        if (server >= 0) ::close(server);
    }
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE. The assert requires the whole buffer to go out in one call.
    void send(const Bytes& b) { ASSERT_EQ(::send(server, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    static Bytes scrambled(Bytes b)
    {
        // XOR with the module's mask is its own inverse, so this one helper builds both what the
        // client should send and what it should accept.
        for (auto& x : b) x ^= BitCrossModule::kMask;
        return b;
    }

    Collector collector;
    ZKBaseSocketClient client{0};
    int server = -1;
};

}  // namespace

// encBitCrossWise leaves the first commandLength bytes as they are and masks the rest. With 6
// bytes, lengths 6 and 9 leave all six clear, 4 masks only bytes 5 and 6, and 0 masks every byte.
TEST(BitCrossModule, CommandLengthKeepsTheHeadInClear)
{
    const Bytes data = {1, 2, 3, 4, 5, 6};
    const std::uint8_t m = BitCrossModule::kMask;
    struct Case {
        int commandLength;
        Bytes expected;
    };
    for (const Case& c : {Case{6, data}, Case{9, data}, Case{4, {1, 2, 3, 4, Bytes::value_type(5 ^ m), Bytes::value_type(6 ^ m)}},
                          Case{0, {Bytes::value_type(1 ^ m), Bytes::value_type(2 ^ m), Bytes::value_type(3 ^ m),
                                   Bytes::value_type(4 ^ m), Bytes::value_type(5 ^ m), Bytes::value_type(6 ^ m)}}}) {
        EXPECT_EQ(BitCrossModule::encBitCrossWise(data.data(), data.size(), c.commandLength), c.expected)
            << c.commandLength;
    }
    // Whatever -1 masks, decBitCrossWise must turn that output back into the original six bytes.
    const auto all = BitCrossModule::encBitCrossWise(data.data(), data.size(), -1);
    EXPECT_EQ(BitCrossModule::decBitCrossWise(all.data(), all.size()), data);
}

TEST_F(BaseSocketClientConnection, SentPacketKeepsItsLengthInClear)
{
    // A frame is a 4-byte little-endian length L followed by 4 + L bytes. Here L = 4, so 8 bytes
    // follow, and only those 8 are expected masked.
    const Bytes packet = {4, 0, 0, 0, 0x94, 0x75, 0, 0, 'a', 'b', 'c', 'd'};
    ASSERT_TRUE(client.sendMessage(packet));
    Bytes got(packet.size());
    // MSG_WAITALL makes recv wait for all 12 bytes even if the client writes them in several
    // pieces.
    ASSERT_EQ(::recv(server, got.data(), got.size(), MSG_WAITALL), ssize_t(got.size()));
    Bytes expected(packet.begin(), packet.begin() + 4);
    const Bytes body = scrambled(Bytes(packet.begin() + 4, packet.end()));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(got, expected);
}

TEST_F(BaseSocketClientConnection, PacketsArriveWhole)
{
    client.receiveThreadStart();
    // L = 0 still carries a 4-byte body.
    Bytes empty = {0, 0, 0, 0};
    const Bytes code = scrambled({0xF8, 0x75, 0, 0});
    empty.insert(empty.end(), code.begin(), code.end());
    send(empty);
    // A length split over two writes is read whole.
    const Bytes second = scrambled({0x94, 0x75, 0, 0, 'x', 'y'});
    // Only the first byte of the next length goes out, and the 50 ms pause makes it likely to
    // arrive alone, so the reader must keep reading until all four length bytes are in. L = 2
    // here, so 6 masked bytes follow.
    send({2});
    std::this_thread::sleep_for(50ms);
    Bytes rest = {0, 0, 0};
    rest.insert(rest.end(), second.begin(), second.end());
    send(rest);
    // Delivered packets have the length removed, are unmasked, and come in arrival order.
    ASSERT_TRUE(collector.waitFor([&] { return collector.packets.size() == 2; }));
    EXPECT_EQ(collector.packets[0], (Bytes{0xF8, 0x75, 0, 0}));
    EXPECT_EQ(collector.packets[1], (Bytes{0x94, 0x75, 0, 0, 'x', 'y'}));
    EXPECT_TRUE(collector.errors.empty());
}

TEST_F(BaseSocketClientConnection, LengthsOverTheBoundDropTheConnection)
{
    client.receiveThreadStart();
    // Read little-endian, this length is 0xFFFFFFFC. Adding 4 gives 2^32, which is 0 in a 32-bit
    // sum, so a reader that checked only L + 4 would expect an empty body.
    send({0xFC, 0xFF, 0xFF, 0xFF});  // L + 4 would wrap in 32 bits
    ASSERT_TRUE(collector.waitFor([&] { return !collector.errors.empty(); }));
    // The oversize length ends in a socket error in the "SOCK ERR" domain, and no packet is passed
    // on.
    EXPECT_EQ(collector.errors[0].domain, "SOCK ERR");
    EXPECT_EQ(collector.errors[0].code, ZKBaseSocketClient::kOversizedPacket);
    EXPECT_TRUE(collector.packets.empty());
}

TEST_F(BaseSocketClientConnection, PeerClosingIsReportedOnce)
{
    client.receiveThreadStart();
    ::close(server);
    // Marks the end as already closed so TearDown does not close it a second time.
    server = -1;
    ASSERT_TRUE(collector.waitFor([&] { return !collector.errors.empty(); }));
    // The pause gives a second report time to arrive before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(collector.errors.size(), 1u);
    EXPECT_LT(collector.errors[0].code, 0);
}

TEST_F(BaseSocketClientConnection, ClosingWakesABlockedReaderWithoutAnError)
{
    client.receiveThreadStart();
    std::this_thread::sleep_for(50ms);  // the reader is waiting for data
    const auto start = std::chrono::steady_clock::now();
    // closeSocket itself must wake the reader. The delegate sees no error for a close the client
    // started, and the server's recv returning 0 shows an orderly end of stream.
    client.closeSocket();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 10 s read wait
    EXPECT_TRUE(collector.errors.empty());
    // The server side sees the connection end.
    char c;
    EXPECT_EQ(::recv(server, &c, 1, 0), 0);
}

// The .invalid name never resolves, so the client stays without a socket. The one error across
// both calls arrives before sendMessage returns, which is why it is checked without waitFor.
TEST(BaseSocketClient, SendingWithoutConnectionReportsMinusOne)
{
    Collector collector;
    ZKBaseSocketClient client(0);
    client.setDelegate(&collector);
    EXPECT_FALSE(client.connectWithHost("no-such-host.invalid", 1));
    EXPECT_EQ(client.socket(), -1);
    EXPECT_FALSE(client.sendMessage({0, 0, 0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(collector.errors.size(), 1u);
    EXPECT_EQ(collector.errors[0].code, -1);
}
