// A local link's reader on everything a peer of the same user sends before it
// closes: length-prefixed frames of CBOR envelopes, requests (answered when
// they ask for it), a reply to the one call we made, and "invalidate". The
// link must end by itself with one close event, and the pending call must
// get exactly one answer (its reply, or none when the link ended first).
#include "FuzzSupport.h"
#include "LocalIpc.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <unistd.h>

using namespace curalis::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Room in the peer's buffer for the answers to every request.
    if (size > 16 * 1024)
        return 0;
    curalis::fuzz::FedStream peer(data, size);
    auto link = IpcConnection::adopt(UniqueFd(peer.release()), PeerCredentials{::getpid(), ::geteuid(), ::getegid()});
    auto answers = std::make_shared<int>(0);
    link->call("probe", nlohmann::json::object(), [answers](std::optional<IpcReply>) { ++*answers; });

    auto closed = std::make_shared<std::promise<void>>();
    IpcConnection* self = link.get();
    link->start({[self](IpcRequest& request) {
                     if (request.callId != 0)
                         self->reply(request.callId, nlohmann::json{{"seen", request.method}});
                 },
                 [closed](IpcCloseReason, const std::string&) { closed->set_value(); }});
    if (closed->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        std::abort();  // the reader did not end at the end of the stream
    link->close();
    if (!link->finished() || *answers != 1)
        std::abort();
    return 0;
}
