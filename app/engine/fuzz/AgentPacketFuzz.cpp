// The agent session packet codec on a received packet body: the session
// client's routing (command code, text, then per code), and a walk of typed
// reads that the first bytes choose. A read that succeeds must agree with
// the matching "is readable" test made before it, and a text read back must
// write out and read back to itself.
#include "session/SessionClientModule.h"
#include "session/ZKMessageData.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A text that came out of a packet writes and reads back unchanged.
void roundTrip(const std::string& text, ZKMessageData::Encoding encoding)
{
    ZKMessageData out;
    out.setEncoding(encoding);
    out.addString(text);
    ZKMessageData in;
    in.setEncoding(encoding);
    in.setData(out.getData());
    check(in.isReadableString());
    const auto back = in.readString();
    check(back && *back == text && in.getDataSizeOfRemaining() == 0);
}

void walk(const std::uint8_t* script, std::size_t steps, const ZKMessageData::Bytes& body, bool utf8)
{
    const auto encoding = utf8 ? ZKMessageData::Encoding::UTF8 : ZKMessageData::Encoding::ASCII;
    ZKMessageData m;
    m.setEncoding(encoding);
    m.setData(body);
    for (std::size_t i = 0; i < steps; ++i) {
        const std::int32_t before = m.position();
        switch (script[i] % 5) {
        case 0: {
            const bool readable = m.isReadableInteger();
            const std::int32_t peeked = m.seekInteger();
            const std::int32_t value = m.readInteger();
            check(value == peeked);
            check(m.position() == before + (readable ? 4 : 0));
            break;
        }
        case 1: {
            const bool readable = m.isReadableBool();
            m.readBool();
            check(m.position() == before + (readable ? 1 : 0));
            break;
        }
        case 2: {
            const bool readable = m.isReadableString();
            const auto text = m.readString();
            if (text) {
                check(readable);
                roundTrip(*text, encoding);
            }
            break;
        }
        case 3:
            m.readDummyDataWithType(script[i] / 5 % 3);
            break;
        case 4:
            check(m.getDataOfRemaining().size() == std::size_t(m.getDataSizeOfRemaining()));
            break;
        }
        check(m.position() <= m.getDataSize());
    }
}

}  // namespace

// Input: one byte (bit 0: UTF-8 texts; the rest: the number of read steps),
// the steps, then the packet body as the socket client delivers it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t steps = std::min<std::size_t>(data[0] >> 1, size - 1);
    const ZKMessageData::Bytes body(data + 1 + steps, data + size);

    // No connection: a login answer only moves the flag, a command is dropped.
    static SessionClientModule module(std::make_shared<SessionClientConfigure>());
    module.commandDivider(body);

    walk(data + 1, steps, body, data[0] & 1);
    return 0;
}
