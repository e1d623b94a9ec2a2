// A consumer built only against the installed header (no private include
// folder): it allocates the facade in storage of its own, between guard
// bytes, and drives it through a socket pair.
#include <ZKNetBaseSocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

// These mirror the library's own asserts, so storage sized here matches what the constructor
// writes.
static_assert(!std::is_polymorphic_v<ZKNetBaseSocket>);
static_assert(sizeof(ZKNetBaseSocket) == 32);
static_assert(alignof(ZKNetBaseSocket) == 8);

namespace {

// The filler byte for the guards: any write outside storage changes at least one guard byte.
constexpr unsigned char kGuard = 0xA7;

struct alignas(16) Guarded {
    unsigned char before[64];
    // Aligned like the facade, so placement construction meets its 8-byte alignment.
    alignas(ZKNetBaseSocket) unsigned char storage[sizeof(ZKNetBaseSocket)];
    unsigned char after[64];
};

bool guardsIntact(const Guarded& g)
{
    for (unsigned char c : g.before) {
        if (c != kGuard) {
            return false;
        }
    }
    for (unsigned char c : g.after) {
        if (c != kGuard) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Mode 7 is unknown and gets base 0 through the TCP fallback. In every mode a Read on an
// unconnected facade must fail and leave 30010 above the mode's base.
TEST(AbiConsumer, PlacementConstructedFacadeWorksInsideItsGuards)
{
    const struct {
        int mode;
        int base;
    } modes[] = {{NET_MODE_TCPIP, 0}, {NET_MODE_REAL_SSL, 6000}, {NET_MODE_FAKE_SSL, 4000}, {7, 0}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        Guarded g;
        std::memset(&g, kGuard, sizeof g);
        // Placement construction with an explicit destructor call and no delete; the guards are
        // checked only after the destructor has run.
        auto* s = new (g.storage) ZKNetBaseSocket(static_cast<NET_MODE>(m.mode));
        EXPECT_EQ(s->GetLastErrorNo(), m.base);
        char buf[8];
        EXPECT_LT(s->Read(buf, sizeof buf), 0);
        EXPECT_EQ(s->GetLastErrorNo(), m.base + 30010);
        s->~ZKNetBaseSocket();
        EXPECT_TRUE(guardsIntact(g));
    }
}

TEST(AbiConsumer, PlainModeOverASocketPair)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Guarded g;
    std::memset(&g, kGuard, sizeof g);
    auto* s = new (g.storage) ZKNetBaseSocket(NET_MODE_TCPIP);
    ASSERT_EQ(s->SetSocket(pair[0]), 0);
    ASSERT_EQ(s->Write("0123456789", 10), 0);
    char got[10];
    ASSERT_EQ(::recv(pair[1], got, 10, MSG_WAITALL), 10);
    EXPECT_EQ(std::memcmp(got, "0123456789", 10), 0);
    ASSERT_EQ(::send(pair[1], "abc", 3, 0), 3);
    EXPECT_GT(s->IsReadable(1, 0), 0);
    char in[3];
    // ReadExact gives 0 after reading all 3 bytes.
    EXPECT_EQ(s->ReadExact(in, 3, 1, 0), 0);
    EXPECT_EQ(std::memcmp(in, "abc", 3), 0);
    EXPECT_EQ(s->Close(), 0);
    s->~ZKNetBaseSocket();
    EXPECT_TRUE(guardsIntact(g));
    char c;
    // A recv of 0 is end of stream, which shows the peer end was closed by the facade's Close or
    // destructor.
    EXPECT_EQ(::recv(pair[1], &c, 1, 0), 0) << "the library closed the adopted descriptor";
    ::close(pair[1]);
}
