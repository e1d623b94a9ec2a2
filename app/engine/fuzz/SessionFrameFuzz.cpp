// The session socket client's frames on a plain connection: the fuzzer's
// bytes are everything the server sends before it closes. Each packet the
// client takes apart goes on to the session client's routing; the stream
// must end with exactly one error report.
#include "FuzzSupport.h"
#include "session/SessionClientModule.h"
#include "session/ZKBaseSocketClient.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Errors final : ZKBaseSocketClientDelegate {
    int count = 0;
    void recvRawData(const std::vector<std::uint8_t>&) override {}
    void socketError(const SocketErrorRecord&) override { ++count; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > curalis::fuzz::FedStream::kMaxInput)
        return 0;
    curalis::fuzz::FedStream server(data, size);
    static SessionClientModule module(std::make_shared<SessionClientConfigure>());
    Errors errors;
    {
        ZKBaseSocketClient client(0);
        client.setDelegate(&errors);
        if (!client.connectServerWithAlreadySocket(server.release()))
            std::abort();  // a plain connection adopts any stream socket
        while (auto packet = client.receiveMessage())
            module.commandDivider(*packet);
        client.closeSocket();
    }
    if (errors.count != 1)
        std::abort();
    return 0;
}
