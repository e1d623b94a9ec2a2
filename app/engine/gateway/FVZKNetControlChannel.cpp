/*
 * Routes the control channel's events. Disconnects and exceptions are logged and passed to the
 * delegate. Each binary piece is parsed as JSON on the library's read thread and handed over
 * without reassembly.
 */
#include "gateway/FVZKNetControlChannel.h"

#include "Nesting.h"
#include "model/ModuleLog.h"

void FVZKNetControlChannel::callbackDisconnect()
{
    moduleLog(2, "0", "[callbackDisconnect] control channel disconnect callback");
    if (auto* d = delegate_.load()) d->disconnectedControlChannel();
}

void FVZKNetControlChannel::callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error,
                                              const void*, int)
{
    moduleLog(1, "0", "[callbackException:] control channel exception callback : %d, step, %d",
              static_cast<int>(command), static_cast<int>(step));
    if (auto* d = delegate_.load()) d->exceptionControlChannel(command, step, error);
}

void FVZKNetControlChannel::callbackRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node,
                                         int totalSize, const char* data, int readSize)
{
    // Non-binary messages keep the base behaviour, a console line.
    if (type != ZKNet::MESSAGE::BINARY) {
        FVZKNetRoutedChannel::callbackRead(order, type, tag, node, totalSize, data, readSize);
        return;
    }
    // A null or empty piece is dropped before parsing.
    if (!data || readSize < 1) return;
    // A peer's message: nested deeper than the limit it counts as no JSON.
    nlohmann::json message = curalis::platform::parseJson(std::string_view(data, static_cast<std::size_t>(readSize)));
    // A discarded value is nlohmann's marker for input that did not parse; only its length is
    // logged, never its content.
    if (message.is_discarded()) {
        moduleLog(2, "0", "[callbackRead] control channel message is no JSON (%d bytes)", readSize);
        return;
    }
    // Each piece goes through on its own regardless of its order value, so a message split into
    // several pieces reaches the parser as separate inputs.
    if (auto* d = delegate_.load()) d->recvControlMessage(message);
}
