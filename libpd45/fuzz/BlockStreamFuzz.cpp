// The session object's block stream as a peer's bytes reach it: a session
// (remote-desktop product, no network) reads through a scripted path that
// serves the input in pieces. The first byte chooses the piece size, the
// read size, Read or ReadExact, encryption (a fixed key) or plain, and a
// non-blocking path that pauses (answers 0) on every third call over a
// reconnecting tunnel, so that reads stop inside a block and resume. The
// rest is what the peer sent. A read never returns more than it was asked.
//
// Making a session costs far more than reading an input (its write queue
// alone is a megabyte, zeroed): one session of each kind is made once, and
// each input starts it on an empty stream (ResetReadState).
#include "PD45Types.h"
#include "ZKNet4.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Path {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t piece;
    bool pauses;
    std::size_t at = 0;
    int calls = 0;

    static int read(void* context, char* buffer, int length)
    {
        auto* p = static_cast<Path*>(context);
        if (p->pauses && ++p->calls % 3 == 0)
            return 0;
        const std::size_t n = std::min({static_cast<std::size_t>(length), p->piece, p->size - p->at});
        std::memcpy(buffer, p->data + p->at, n);
        p->at += n;
        return static_cast<int>(n);
    }
    static int write(void*, char*, int) { return 0; }
    static int readable(void*, int, int) { return 1; }
};

// The session of the kind, made on first use and kept for the run.
CZKNet4& sessionOfKind(bool encrypted, bool pauses)
{
    static std::unique_ptr<CZKNet4> made[2][2];
    std::unique_ptr<CZKNet4>& slot = made[encrypted][pauses];
    if (slot)
        return *slot;
    slot = std::make_unique<CZKNet4>();
    CZKNet4& session = *slot;
    if (pauses) {
        int32_t on = 1;
        session.SetOpt(11000, 11001, &on, 4);
    }
    if (encrypted) {
        char key[] = "fuzz";
        session.SetEncKey(key, 4);
    }
    _tagSERVERLOGININFO_IN login{};
    login.product = PD45_PRODUCT_RDESKTOP;
    std::memcpy(login.GUID, "d3b07384-d9a0-4c9b-8f3e-5b1c2a7e6f10", 36);
    login.commMode = pauses ? PD45_COMM_RECONNECT : 0;
    _tagNETWORKINFO_IN network{};
    if (session.MakeSessionEx(login, network) != 0)
        std::abort();
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    static const std::size_t pieces[] = {1, 3, 16, 4100};
    static const int reads[] = {1, 7, 16, 5000};
    const int want = reads[(mode >> 2) & 3];
    const bool exact = mode & 0x10;
    const bool encrypted = !(mode & 0x20);
    const bool pauses = mode & 0x40;
    Path path{data + 1, size - 1, pieces[mode & 3], pauses};

    CZKNet4& session = sessionOfKind(encrypted, pauses);
    session.ResetReadState();
    session.InstallIo(&path, Path::read, Path::write, Path::readable);

    std::vector<char> buffer(static_cast<std::size_t>(want));
    for (int i = 0; i < 20000; ++i) {
        bool ok;
        if (exact) {
            ok = session.ReadExact(buffer.data(), want, 0, 0) == 0;
        } else {
            const int n = session.Read(buffer.data(), want);
            if (n > want)
                std::abort();
            ok = n > 0;
        }
        if (!ok && !(pauses && path.at < path.size))
            break;
    }
    return 0;
}
