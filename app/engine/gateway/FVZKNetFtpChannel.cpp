/*
 * Routes the file-transfer channel's events. Decoded records go to writeRecvedFile, exceptions
 * become processChannelDisconnect, and three kinds of member departure go to processLeaveMember,
 * while a disconnect only logs. registerCallbacks also makes the channel's own serial queue.
 */
#include "gateway/FVZKNetFtpChannel.h"

#include "model/ModuleLog.h"

bool FVZKNetFtpChannel::registerCallbacks()
{
    // Made only once and before the base registers, so the queue exists even without a client
    // object, and a second call keeps the same queue.
    if (!ftpQueue_)
        ftpQueue_ = std::make_unique<curalis::platform::SerialExecutor>("com.talmoro.qx.network.zknet.ftp.queue");
    return FVZKNetRoutedChannel::registerCallbacks();
}

void FVZKNetFtpChannel::callbackLeaveMember(unsigned tag, const std::string& userId, ZKNet::DISCONNECT::TYPE type)
{
    switch (type) {
    // A departure forced by a user gives two console lines and then, by falling through, reaches
    // the delegate like the two cases below.
    case ZKNet::DISCONNECT::FORCE_USER:
        consoleLine("leave member forced by a user, tag : %u", tag);
        consoleLine("leave member forced, id : %s", userId.c_str());
        [[fallthrough]];
    case ZKNet::DISCONNECT::UNKNOWN:
    case ZKNet::DISCONNECT::FORCE_SERVER:
        if (auto* d = delegate_.load()) d->processLeaveMember(tag, userId, static_cast<int>(type));
        return;
    // Every other departure type gets only the base's console line.
    default:
        FVZKNetRoutedChannel::callbackLeaveMember(tag, userId, type);
        return;
    }
}

void FVZKNetFtpChannel::callbackDisconnect()
{
    // The delegate is not told here; only an exception reaches processChannelDisconnect.
    moduleLog(2, "0", "[callbackDisconnect] ftp channel disconnect callback");
}

void FVZKNetFtpChannel::callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int, const void*, int)
{
    moduleLog(1, "0", "[callbackException:] ftp channel exception callback : %d, step, %d", static_cast<int>(command),
              static_cast<int>(step));
    // The error code is dropped; the delegate only learns that the channel went down.
    if (auto* d = delegate_.load()) d->processChannelDisconnect();
}

void FVZKNetFtpChannel::receiveDataReady(const std::string& text, std::uint32_t recvedDataSize, std::int64_t token,
                                         const std::vector<std::uint8_t>& data)
{
    if (auto* d = delegate_.load()) d->writeRecvedFile(text, recvedDataSize, token, data);
}
