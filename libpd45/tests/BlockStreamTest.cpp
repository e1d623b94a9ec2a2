// The session object's block stream over a scripted path: the bytes it
// writes are checked against OpenSSL's AES-256 under a key derived here
// from the session identifier on its own; reads are fed in pieces and cut.
#include "PD45Types.h"
#include "SessionTestSupport.h"
#include "ZKNet4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using pd45test::aes256Ecb;
using pd45test::independentKey;
using pd45test::randomBytes;

// A path whose writes collect in `sent` and whose reads serve `incoming`
// at most `piece` bytes at a time; at `cutAt` the line breaks (reads give
// 0) until `cutAt` is cleared. It is always readable, or, with
// `quietAtCut`, readable only while bytes wait before the cut (a silent
// line: `notReady` counts the answers "nothing yet").
struct Wire {
    std::string sent;
    std::string incoming;
    size_t readPos = 0;
    size_t piece = 1 << 20;
    size_t cutAt = std::string::npos;
    int readCalls = 0;
    bool quietAtCut = false;
    int notReady = 0;
    // How long each readable answer takes (a peer whose every byte comes
    // just inside the wait).
    std::chrono::milliseconds readableAfter{0};

    size_t end() const
    {
        return cutAt == std::string::npos ? incoming.size() : std::min(incoming.size(), cutAt);
    }
    static int read(void* context, char* buffer, int length)
    {
        auto* w = static_cast<Wire*>(context);
        ++w->readCalls;
        size_t n = std::min({static_cast<size_t>(length), w->piece, w->end() - w->readPos});
        if (n == 0)
            return 0;
        std::memcpy(buffer, w->incoming.data() + w->readPos, n);
        w->readPos += n;
        return static_cast<int>(n);
    }
    static int write(void* context, char* buffer, int length)
    {
        static_cast<Wire*>(context)->sent.append(buffer, static_cast<size_t>(length));
        return 0;
    }
    static int readable(void* context, int, int)
    {
        auto* w = static_cast<Wire*>(context);
        std::this_thread::sleep_for(w->readableAfter);
        if (!w->quietAtCut || w->readPos < w->end())
            return 1;
        ++w->notReady;
        return 0;
    }
};

const char* kGuid = "d3b07384-d9a0-4c9b-8f3e-5b1c2a7e6f10";

// The blocks a peer sends for `data`, built here with OpenSSL.
std::string peerBlocks(const std::string& key, const std::string& data)
{
    std::string wire;
    for (size_t at = 0; at < data.size(); at += 4096) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(4096, data.size() - at));
        std::string chunk = data.substr(at, static_cast<size_t>(n));
        chunk.resize((chunk.size() + 15) / 16 * 16, '\0');
        wire.append(reinterpret_cast<const char*>(&n), 4);
        wire += aes256Ecb(key, chunk, true);
    }
    return wire;
}


// A session in remote-desktop mode (no network) with the scripted path.
struct Session {
    CZKNet4 s;
    Wire wire;
    explicit Session(bool encrypt, int commMode = 0, bool nonBlock = false)
    {
        if (nonBlock) {
            int32_t on = 1;
            EXPECT_EQ(s.SetOpt(11000, 11001, &on, 4), 0);
        }
        if (encrypt) {
            char any[] = "switch encryption on";
            s.SetEncKey(any, 4);
        }
        _tagSERVERLOGININFO_IN login{};
        login.product = PD45_PRODUCT_RDESKTOP;
        std::memcpy(login.GUID, kGuid, std::strlen(kGuid));
        login.commMode = commMode;
        _tagNETWORKINFO_IN network{};
        EXPECT_EQ(s.MakeSessionEx(login, network), 0);
        s.InstallIo(&wire, Wire::read, Wire::write, Wire::readable);
    }
};

int32_t lengthAt(const std::string& wire, size_t at)
{
    int32_t n;
    std::memcpy(&n, wire.data() + at, 4);
    return n;
}

TEST(Pd45BlockStream, WireMatchesAesUnderTheDerivedKey)
{
    Session session(true);
    ASSERT_TRUE(session.s.encryptionOn());
    const std::string key = independentKey(kGuid);
    char derived[32];
    session.s.sessionKey(derived);
    EXPECT_EQ(std::string(derived, 32), key);

    char five[] = "hello";
    ASSERT_EQ(session.s.Write(five, 5), 0);
    ASSERT_EQ(session.wire.sent.size(), 4u + 16u);
    EXPECT_EQ(lengthAt(session.wire.sent, 0), 5);
    EXPECT_EQ(session.wire.sent.substr(4), aes256Ecb(key, std::string("hello") + std::string(11, '\0'), true));

    session.wire.sent.clear();
    const std::string data = randomBytes(10000, 1);
    ASSERT_EQ(session.s.Write(const_cast<char*>(data.data()), 10000), 0);
    const struct {
        size_t at;
        int32_t length;
        size_t cipher;
    } blocks[] = {{0, 4096, 4096}, {4 + 4096, 4096, 4096}, {2 * (4 + 4096), 1808, 1808}};
    ASSERT_EQ(session.wire.sent.size(), 3 * 4 + 4096 + 4096 + 1808u);
    size_t plainAt = 0;
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.at);
        EXPECT_EQ(lengthAt(session.wire.sent, b.at), b.length);
        EXPECT_EQ(session.wire.sent.substr(b.at + 4, b.cipher),
                  aes256Ecb(key, data.substr(plainAt, static_cast<size_t>(b.length)), true));
        plainAt += static_cast<size_t>(b.length);
    }
    // A length of 0 sends nothing.
    session.wire.sent.clear();
    EXPECT_EQ(session.s.Write(five, 0), 0);
    EXPECT_TRUE(session.wire.sent.empty());
}

TEST(Pd45BlockStream, PartialDeliveryServesHeldBytesFirst)
{
    Session session(true);
    const std::string data = randomBytes(100, 2);
    session.wire.incoming = peerBlocks(independentKey(kGuid), data);
    session.wire.piece = 3;   // the path hands over a few bytes per read
    char buf[256];
    ASSERT_EQ(session.s.Read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), data.substr(0, 2));
    const int calls = session.wire.readCalls;
    EXPECT_EQ(session.s.IsReadable(0, 0), 98);
    ASSERT_EQ(session.s.Read(buf, 200), 98);
    EXPECT_EQ(std::string(buf, 98), data.substr(2));
    EXPECT_EQ(session.wire.readCalls, calls);

    // Unencrypted: one read fills the staging buffer; small reads drain it.
    Session plain(false);
    plain.wire.incoming = randomBytes(1000, 3);
    ASSERT_EQ(plain.s.Read(buf, 10), 10);
    EXPECT_EQ(plain.s.IsReadable(0, 0), 990);
    std::string rest(1000, '\0');
    ASSERT_EQ(plain.s.Read(rest.data(), 2000), 990);
    EXPECT_EQ(std::string(buf, 10) + rest.substr(0, 990), plain.wire.incoming);
    EXPECT_EQ(plain.wire.readCalls, 1);
}

TEST(Pd45BlockStream, BadBlockLengthsAndFailures)
{
    for (int32_t bad : {0, 4097, -1}) {
        SCOPED_TRACE(bad);
        Session session(true);
        session.wire.incoming.assign(reinterpret_cast<const char*>(&bad), 4);
        session.wire.incoming += std::string(32, 'x');
        char buf[16];
        EXPECT_EQ(session.s.Read(buf, sizeof buf), -7);
        // Plain TCP over IPv4: base 100, step 14.
        EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30114);
    }
    Session session(true);
    session.wire.incoming = "\x05\x00";   // the line ends inside the length field
    char buf[16];
    EXPECT_EQ(session.s.Read(buf, sizeof buf), -6);
    EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30113);
    // A block whose ciphertext stops short.
    Session shortBlock(true);
    shortBlock.wire.incoming = peerBlocks(independentKey(kGuid), "0123456789").substr(0, 12);
    EXPECT_EQ(shortBlock.s.Read(buf, sizeof buf), -10);
}

// A block whose ciphertext stops coming (the line goes silent, no error):
// the read gives up after 62 readiness checks (-9, last error step 12).
// What had arrived of the block, its length at least, is kept in every
// mode, and the next read resumes the block once the rest comes. (Dropped,
// the rest of the ciphertext was read as the next block's length.)
TEST(Pd45BlockStream, CiphertextThatNeverComes)
{
    const std::string data = randomBytes(100, 12);
    const std::string wire = peerBlocks(independentKey(kGuid), data);
    for (bool nonBlock : {false, true})
        for (size_t cut : {size_t{4}, size_t{4 + 40}}) {
            SCOPED_TRACE(std::string(nonBlock ? "non-block over the tunnel" : "blocking") + ", cut at " +
                         std::to_string(cut));
            Session session(true, nonBlock ? PD45_COMM_RECONNECT : 0, nonBlock);
            session.wire.incoming = wire;
            session.wire.cutAt = cut;
            session.wire.quietAtCut = true;
            char buf[128];
            EXPECT_EQ(session.s.Read(buf, sizeof buf), CZKNet4::BlockKept);
            EXPECT_EQ(session.wire.notReady, 62);
            const int comm = nonBlock ? PD45_COMM_RECONNECT : 0;
            EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(),
                      30000 + RErrorCode::CalcRErrorCode(comm, false, 4) + 12);
            session.wire.cutAt = std::string::npos;
            ASSERT_EQ(session.s.Read(buf, sizeof buf), 100);
            EXPECT_EQ(std::string(buf, 100), data);
        }
}

// A block whose ciphertext comes a byte at a time, each byte well inside
// the 4 s wait: the block's ceiling (lowered to 1 s) ends the read with
// the misses' result, where the 112 bytes would have held it for 112 waits
// (the described read waits as long as the bytes keep coming, 5.6 s here,
// and returns the block: the result and the read position tell the
// ceiling apart; the elapsed bound only shows the read ended, under
// ThreadSanitizer on two loaded cores after up to 8.6 s). What came
// of the block stays: once the rest comes at an honest pace, the next read
// (a plain one, or an exact one that keeps what it had read before the
// ceiling) goes on inside the block, never from a byte within it.
TEST(Pd45BlockStream, CiphertextThatDripsEndsAtTheBlocksCeiling)
{
    pd45test::LoweredCeilings lowered({.blockMs = 1000});
    const std::string first = randomBytes(100, 23), second = randomBytes(100, 24);
    const std::string key = independentKey(kGuid);
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "ReadExact" : "Read");
        Session session(true);
        session.wire.incoming = peerBlocks(key, first) + peerBlocks(key, second);
        char buf[256];
        size_t taken = 0;
        if (exact) {
            // The first block comes whole; the second drips.
            session.wire.piece = 4 + 112;
            ASSERT_EQ(session.s.Read(buf, 1), 1);
            taken = 1;
        }
        session.wire.piece = 1;
        session.wire.readableAfter = 50ms;
        const auto start = std::chrono::steady_clock::now();
        if (exact)
            EXPECT_EQ(session.s.ReadExact(buf, 150, 0, 0), -3);
        else
            EXPECT_EQ(session.s.Read(buf, sizeof buf), CZKNet4::BlockKept);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + RErrorCode::CalcRErrorCode(0, false, 4) + 12);
        EXPECT_LT(session.wire.readPos, session.wire.incoming.size());

        session.wire.piece = 1 << 20;
        session.wire.readableAfter = 0ms;
        const std::string stream = first + second;
        if (exact) {
            ASSERT_EQ(session.s.ReadExact(buf, 150, 0, 0), 0);
            EXPECT_EQ(std::string(buf, 150), stream.substr(taken, 150));
            taken += 150;
        }
        while (taken < stream.size()) {
            const int n = session.s.Read(buf, sizeof buf);
            ASSERT_GT(n, 0) << "after " << taken << " bytes";
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), stream.substr(taken, static_cast<size_t>(n)));
            taken += static_cast<size_t>(n);
        }
    }
}

TEST(Pd45BlockStream, KeysAndCipherChoice)
{
    // SetEncKey keeps 32 bytes of a longer key; the next CreateAes uses it.
    Session session(true);
    char key40[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    session.s.SetEncKey(key40, 40);
    char held[32];
    session.s.sessionKey(held);
    EXPECT_EQ(std::string(held, 32), std::string(key40, 32));
    session.s.CreateAes(1);
    char data[] = "sixteen bytes!!!";
    ASSERT_EQ(session.s.Write(data, 16), 0);
    EXPECT_EQ(session.wire.sent.substr(4), aes256Ecb(std::string(key40, 32), std::string(data, 16), true));

    // Over real TLS the block stream's own cipher stays off.
    Session tls(true, PD45_COMM_REALSSL);
    EXPECT_FALSE(tls.s.encryptionOn());
    char five[] = "hello";
    ASSERT_EQ(tls.s.Write(five, 5), 0);
    EXPECT_EQ(tls.wire.sent, "hello");
    // A key set afterwards, with no cipher made for it, sends nothing.
    tls.s.SetEncKey(five, 5);
    tls.wire.sent.clear();
    EXPECT_EQ(tls.s.Write(five, 5), -10);
    EXPECT_TRUE(tls.wire.sent.empty());
    EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + 6100 + 23);
}

// Non-block mode over the reconnecting tunnel: an exact read cut off by a
// line loss is repeated with the same request and resumes where it stopped,
// wherever the cut fell.
TEST(Pd45BlockStream, ResumedReadExact)
{
    const std::string data = randomBytes(6000, 4);
    const std::string wire = peerBlocks(independentKey(kGuid), data);
    const size_t second = 4 + 4096;
    const struct {
        const char* where;
        size_t cut;
    } cases[] = {{"inside the first ciphertext", 1000},
                 {"between the blocks", second},
                 {"inside the second length field", second + 2},
                 {"inside the second ciphertext", second + 4 + 700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Session session(true, PD45_COMM_RECONNECT, true);
        session.wire.incoming = wire;
        session.wire.cutAt = c.cut;
        session.wire.piece = 1500;
        std::string got(6000, '\0');
        EXPECT_EQ(session.s.ReadExact(got.data(), 6000, 0, 0), -3);
        session.wire.cutAt = std::string::npos;   // the line is back
        got.assign(6000, '\0');
        ASSERT_EQ(session.s.ReadExact(got.data(), 6000, 0, 0), 0);
        EXPECT_EQ(got, data);
        EXPECT_EQ(session.wire.readPos, wire.size());
    }
}

TEST(Pd45BlockStream, EmptyRequestsAndShorterResumes)
{
    Session session(true, PD45_COMM_RECONNECT, true);
    const std::string data = randomBytes(300, 5);
    session.wire.incoming = peerBlocks(independentKey(kGuid), data);
    char buf[300];
    EXPECT_EQ(session.s.Read(buf, 0), 0);
    EXPECT_EQ(session.s.ReadExact(buf, 0, 0, 0), 0);
    EXPECT_EQ(session.wire.readCalls, 0);
    char data5[] = "abcde";
    EXPECT_EQ(session.s.Write(data5, -1), -10);
    EXPECT_TRUE(session.wire.sent.empty());

    // 200 of 300 bytes arrive, then the line breaks: the exact read of 300
    // keeps what it has; a shorter repeat of 50 takes only those, and the
    // rest follows.
    session.wire.incoming = peerBlocks(independentKey(kGuid), data.substr(0, 200));
    const size_t firstBlock = session.wire.incoming.size();
    session.wire.incoming += peerBlocks(independentKey(kGuid), data.substr(200));
    session.wire.cutAt = firstBlock;
    EXPECT_EQ(session.s.ReadExact(buf, 300, 0, 0), -3);
    session.wire.cutAt = std::string::npos;
    ASSERT_EQ(session.s.ReadExact(buf, 50, 0, 0), 0);
    EXPECT_EQ(std::string(buf, 50), data.substr(0, 50));
    ASSERT_EQ(session.s.ReadExact(buf, 250, 0, 0), 0);
    EXPECT_EQ(std::string(buf, 250), data.substr(50));
}

TEST(Pd45BlockStream, WithoutAPathTheCallbacksAnswerMinus999)
{
    CZKNet4 s;
    char buf[8] = {};
    EXPECT_EQ(s.Write(buf, 8), -999);
    EXPECT_EQ(s.Read(buf, 8), -999);
    EXPECT_EQ(s.IsReadable(0, 0), -999);
    EXPECT_EQ(s.ReadExact(buf, 8, 0, 0), -3);
}

} // namespace

namespace {

// A path the write-check thread may write to while the test looks.
struct LockedWire {
    std::mutex lock;
    std::string sent;
    static int read(void*, char*, int) { return 0; }
    static int readable(void*, int, int) { return 0; }
    static int write(void* context, char* buffer, int length)
    {
        auto* w = static_cast<LockedWire*>(context);
        std::lock_guard<std::mutex> hold(w->lock);
        w->sent.append(buffer, static_cast<size_t>(length));
        return 0;
    }
    std::string taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return sent;
    }
};

} // namespace

// Non-block mode over the tunnel: what the host writes while the tunnel
// reconnects is queued (-10, nothing on the wire) and goes out in order
// once it runs again, sent by the write-check thread when the host writes
// nothing more; destroying the session ends that thread.
TEST(Pd45BlockStream, NonBlockWritesWaitForTheTunnel)
{
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        LockedWire out;
        {
            Session session(encrypt, PD45_COMM_RECONNECT, true);
            session.s.InstallIo(&out, LockedWire::read, LockedWire::write, LockedWire::readable);
            std::atomic_ref<int32_t> status(session.s.optionRecord()->reconnectStatus);
            status.store(4);
            const std::string first = randomBytes(100, 7);
            const std::string second = randomBytes(9000, 8);
            EXPECT_EQ(session.s.Write(const_cast<char*>(first.data()), 100), -10);
            EXPECT_EQ(session.s.Write(const_cast<char*>(second.data()), 9000), -10);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(out.taken().empty());
            status.store(2);
            const std::string expected =
                encrypt ? peerBlocks(independentKey(kGuid), first + second) : first + second;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (out.taken().size() < expected.size() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(out.taken(), expected);
            // Written after the queue went out: straight to the wire.
            const std::string third = randomBytes(50, 9);
            EXPECT_EQ(session.s.Write(const_cast<char*>(third.data()), 50), 0);
            EXPECT_EQ(out.taken().size(),
                      expected.size() + (encrypt ? peerBlocks(independentKey(kGuid), third).size() : 50));
            status.store(4);
            EXPECT_EQ(session.s.Write(const_cast<char*>(third.data()), 50), -10);
        }
        // The session went with its write-check thread still waiting for
        // the tunnel (status 4).
    }
}
