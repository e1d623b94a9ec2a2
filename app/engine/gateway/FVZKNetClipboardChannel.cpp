/*
 * Forwards the clipboard channel's disconnect, exception and decoded-record events to its
 * delegate, logging the first two. With no delegate set, events are only logged and records are
 * dropped.
 */
#include "gateway/FVZKNetClipboardChannel.h"

#include "model/ModuleLog.h"

void FVZKNetClipboardChannel::callbackDisconnect()
{
    moduleLog(2, "0", "[callbackDisconnect] Clipboard channel disconnect callback");
    // The delegate is loaded once per call, so a concurrent setDelegate affects either the whole
    // call or none of it.
    if (auto* d = delegate_.load()) d->disconnectedClipboardChannel();
}

void FVZKNetClipboardChannel::callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error,
                                                const void*, int)
{
    moduleLog(1, "0", "[callbackException:] Clipboard channel exception callback : %d, step, %d",
              static_cast<int>(command), static_cast<int>(step));
    if (auto* d = delegate_.load()) d->exceptionClipboardChannel(command, step, error);
}

void FVZKNetClipboardChannel::receiveDataReady(const std::string& text, std::uint32_t recvedDataSize,
                                               std::int64_t token, const std::vector<std::uint8_t>& data)
{
    if (auto* d = delegate_.load()) d->writeRecvedClipboardData(text, recvedDataSize, token, data);
}
