// The threads the facade allows: one reads while another writes and a third
// closes, over every transport, many rounds on one object that is given a
// new connection after each Close; and a Close that meets SetSocket's
// handshake, after which the descriptor is closed exactly once, by the
// library or by the caller as SetSocket's result says.
#include "LookalikeWire.h"
#include "NetTestSupport.h"
#include "TransportPeer.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using zktest::Fd;
using zktest::Listener;

namespace {

// Byte i of every stream in these tests; a period of 251 does not line up
// with record sizes, so bytes handed out from the wrong place show.
char streamByte(std::size_t i)
{
    return char(i % 251);
}

// A descriptor's identity. Other threads may open files of their own at any
// moment (glibc's malloc reads a /proc file for a new thread's arena), so a
// number closed here may be open again the next instant: whether the
// descriptor is still open is asked by identity, not by number.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

FileId fileIdOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{};
}

bool stillOpen(int fd, FileId id)
{
    const FileId now = fileIdOf(fd);
    return id.ino != 0 && now.dev == id.dev && now.ino == id.ino;
}

const char* nameOf(NET_MODE mode)
{
    return mode == NET_MODE_FAKE_SSL ? "look-alike TLS" : mode == NET_MODE_REAL_SSL ? "TLS" : "TCP";
}

// Sends the stream through the peer, framed for its transport, and reads
// and drops whatever comes, each on a thread of its own, until the
// connection ends.
class StreamingPeer {
public:
    explicit StreamingPeer(zktest::TransportPeer& peer) : fd_(peer.fd())
    {
        sender_ = std::thread([this, &peer] {
            std::size_t offset = 0;
            for (std::size_t piece = 1; !stop_.load(); piece = piece % 3000 + 97) {
                std::string payload(piece, '\0');
                for (std::size_t i = 0; i < piece; ++i) {
                    payload[i] = streamByte(offset + i);
                }
                const std::string wire = peer.frame(payload);
                if (wire.empty() || !lookalike_wire::writeFull(fd_, wire.data(), wire.size())) {
                    return;
                }
                offset += piece;
            }
        });
        drainer_ = std::thread([this] {
            char buf[16384];
            while (::recv(fd_, buf, sizeof buf, 0) > 0) {
            }
        });
    }
    ~StreamingPeer()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        sender_.join();
        drainer_.join();
    }
    StreamingPeer(const StreamingPeer&) = delete;
    StreamingPeer& operator=(const StreamingPeer&) = delete;

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread sender_;
    std::thread drainer_;
};

// Each round gives the client a new connection (SetSocket, with its
// handshake) to a peer that streams; the reader takes the stream in pieces
// of changing size (Read, now and then IsReadable and ReadExact) and checks
// every byte; the writer writes all the while; Close comes after a
// different count of bytes read each round. Both calls end with a failure,
// nothing read was out of place (the next round reads its stream from the
// first byte), and the descriptor is closed.
void closeEndsReaderAndWriter(NET_MODE mode, int rounds)
{
    ZKNetBaseSocket client(mode);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Listener listener;
        const int fd = zktest::connectForClient(listener);
        ASSERT_GE(fd, 0);
        zktest::TransportPeer peer(mode, listener);
        const FileId id = fileIdOf(fd);
        const int adopted = client.SetSocket(fd);
        ASSERT_TRUE(peer.shookHands());
        ASSERT_EQ(adopted, 0);
        StreamingPeer stream(peer);

        std::atomic<std::size_t> read{0};
        auto reader = std::async(std::launch::async, [&client, &read] {
            std::vector<char> buf(5000);
            std::size_t offset = 0;
            for (int call = 0;; ++call) {
                const int want = 1 + (call * 37) % 700;
                int r;
                if (call % 5 == 4) {
                    r = client.IsReadable(10, 0);
                    r = r > 0 ? (client.ReadExact(buf.data(), want, 10, 0) == 0 ? want : -1) : r;
                } else {
                    r = client.Read(buf.data(), want);
                }
                if (r <= 0) {
                    return std::string();
                }
                if (r > want) {
                    return "a read of " + std::to_string(want) + " gave " + std::to_string(r);
                }
                for (int i = 0; i < r; ++i) {
                    if (buf[std::size_t(i)] != streamByte(offset + std::size_t(i))) {
                        return "byte " + std::to_string(offset + std::size_t(i)) + " out of place";
                    }
                }
                offset += std::size_t(r);
                read = offset;
            }
        });
        auto writer = std::async(std::launch::async, [&client] {
            const std::string chunk(1500, 'w');
            int r = 0;
            while (r == 0) {
                r = client.Write(chunk.data(), int(chunk.size()));
            }
            return r;
        });
        const std::size_t closeAfter = std::size_t(round) * 7919 % 30000;
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (read.load() < closeAfter && reader.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(50us);
        }
        EXPECT_EQ(client.Close(), 0);
        const bool readerEnded = reader.wait_for(30s) == std::future_status::ready;
        const bool writerEnded = writer.wait_for(30s) == std::future_status::ready;
        // What still waits ends with the peer; the futures' threads are
        // joined before anything they use goes.
        ::shutdown(peer.fd(), SHUT_RDWR);
        ASSERT_TRUE(readerEnded) << "Close did not wake the reader";
        ASSERT_TRUE(writerEnded) << "Close did not wake the writer";
        EXPECT_FALSE(stillOpen(fd, id)) << "Close closed the descriptor";
        EXPECT_EQ(reader.get(), "");
        EXPECT_LT(writer.get(), 0);
        EXPECT_EQ(client.GetSocket(), -1);
    }
}

// After a descriptor's owner closed it, its number comes back for a pipe:
// the object's Close and destructor must not close that.
void expectNoSecondClose(std::unique_ptr<ZKNetBaseSocket> client)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const FileId ids[2] = {fileIdOf(pipe[0]), fileIdOf(pipe[1])};
    client->Close();
    client.reset();
    EXPECT_TRUE(stillOpen(pipe[0], ids[0]) && stillOpen(pipe[1], ids[1])) << "a descriptor was closed twice";
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace

TEST(ThreeThreads, CloseEndsReaderAndWriterOnTcp)
{
    closeEndsReaderAndWriter(NET_MODE_TCPIP, 200);
}

TEST(ThreeThreads, CloseEndsReaderAndWriterOnLookalikeTls)
{
    closeEndsReaderAndWriter(NET_MODE_FAKE_SSL, 200);
}

TEST(ThreeThreads, CloseEndsReaderAndWriterOnTls)
{
    closeEndsReaderAndWriter(NET_MODE_REAL_SSL, 200);
}

// The peer takes the client's hello and stays silent; Close from another
// thread ends the handshake. SetSocket fails, so the descriptor is still
// open and the caller's: it closes it once, and the object never does.
TEST(ThreeThreads, CloseDuringSetSocketsHandshakeLeavesTheDescriptorToTheCaller)
{
    for (NET_MODE mode : {NET_MODE_FAKE_SSL, NET_MODE_REAL_SSL}) {
        SCOPED_TRACE(nameOf(mode));
        Listener listener;
        const int fd = zktest::connectLoopback(listener.port());
        ASSERT_GE(fd, 0);
        const FileId id = fileIdOf(fd);
        Fd silent(listener.accept());
        ASSERT_GE(silent.get(), 0);
        auto client = std::make_unique<ZKNetBaseSocket>(mode);
        auto setting = std::async(std::launch::async, [&client, fd] { return client->SetSocket(fd); });
        char hello[5];
        const bool helloCame = lookalike_wire::readFull(silent.get(), hello, sizeof hello, 10000);
        client->Close();
        const bool ended = setting.wait_for(30s) == std::future_status::ready;
        ::shutdown(silent.get(), SHUT_RDWR);
        ASSERT_TRUE(helloCame);
        ASSERT_TRUE(ended) << "Close did not end the handshake";
        EXPECT_NE(setting.get(), 0);
        EXPECT_EQ(client->GetSocket(), -1);
        ASSERT_TRUE(stillOpen(fd, id)) << "the failed SetSocket's descriptor is still the caller's";
        ::close(fd);
        expectNoSecondClose(std::move(client));
    }
}

// Close at every moment of a handshake that would complete: SetSocket's
// result says who closes the descriptor. 0: the library (Close closed it,
// or, for a Close that came before SetSocket, the next one does);
// otherwise the caller, who finds it open. Either way it is closed once.
// The moments of Close spread over what one handshake takes here.
TEST(ThreeThreads, CloseRacingSetSocketClosesTheDescriptorOnce)
{
    for (NET_MODE mode : {NET_MODE_FAKE_SSL, NET_MODE_REAL_SSL}) {
        SCOPED_TRACE(nameOf(mode));
        std::chrono::microseconds handshake{0};
        {
            Listener listener;
            const int fd = zktest::connectForClient(listener);
            ASSERT_GE(fd, 0);
            zktest::TransportPeer peer(mode, listener);
            ZKNetBaseSocket client(mode);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(client.SetSocket(fd), 0);
            handshake = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        }
        int adopted = 0;
        constexpr int kRounds = 50;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            Listener listener;
            const int fd = zktest::connectForClient(listener);
            ASSERT_GE(fd, 0);
            const FileId id = fileIdOf(fd);
            zktest::TransportPeer peer(mode, listener);
            auto client = std::make_unique<ZKNetBaseSocket>(mode);
            auto setting = std::async(std::launch::async, [&client, fd] { return client->SetSocket(fd); });
            std::this_thread::sleep_for(handshake * 3 / 2 * round / kRounds);
            client->Close();
            const bool ended = setting.wait_for(30s) == std::future_status::ready;
            ::shutdown(peer.fd(), SHUT_RDWR);
            ASSERT_TRUE(ended) << "Close did not end the handshake";
            if (setting.get() == 0) {
                ++adopted;
                client->Close();
                EXPECT_FALSE(stillOpen(fd, id)) << "the adopted descriptor was closed by the library";
            } else {
                ASSERT_TRUE(stillOpen(fd, id)) << "the failed SetSocket's descriptor is still the caller's";
                ::close(fd);
            }
            expectNoSecondClose(std::move(client));
        }
        RecordProperty(std::string(nameOf(mode)) + " rounds adopted", adopted);
    }
}

// A failed look-alike Connect keeps its descriptor and GetSocket names it.
// Handed to SetSocket, it follows SetSocket's rule like any other: a failed
// handshake leaves it to the caller (open), who closes it, and the object
// never closes it again. Before, the object kept it, so the caller's close
// and the object's Close both closed the number.
TEST(ThreeThreads, AFailedSetSocketLeavesEvenTheObjectsOwnDescriptorToTheCaller)
{
    Listener listener;
    auto refuse = std::async(std::launch::async, [&listener] {
        // Takes the hello, then ends the connection: the handshake fails.
        Fd peer(listener.accept());
        char hello[5];
        return peer.get() >= 0 && lookalike_wire::readFull(peer.get(), hello, sizeof hello, 10000);
    });
    auto client = std::make_unique<ZKNetBaseSocket>(NET_MODE_FAKE_SSL);
    EXPECT_EQ(client->Connect("127.0.0.1", listener.port(), 5, 0), -1000);
    ASSERT_TRUE(refuse.get());
    const int fd = client->GetSocket();
    ASSERT_GE(fd, 0) << "a failed Connect keeps its descriptor";
    const FileId id = fileIdOf(fd);
    EXPECT_LT(client->SetSocket(fd), 0) << "the peer is gone";
    EXPECT_EQ(client->GetSocket(), -1);
    ASSERT_TRUE(stillOpen(fd, id)) << "the failed SetSocket's descriptor is the caller's";
    ::close(fd);
    expectNoSecondClose(std::move(client));
}
