/*
 * Bridges the library's C callbacks to the channel. Each free function gets the channel back from
 * the user pointer that registerCallbacks passed as this, then calls the virtual method of the
 * same meaning. The base methods write console lines to stderr under the subclass's channelName,
 * and callbackRead sends binary messages into the inherited reassembly. The channel must outlive
 * its client object, which subclass destructors keep by calling shutdownChannel first.
 */
#include "gateway/FVZKNetRoutedChannel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The C callbacks the library calls; each does nothing without a context.
FVZKNetRoutedChannel* channelOf(void* user) { return static_cast<FVZKNetRoutedChannel*>(user); }

void onSync(const _Member* list, int count, void* user)
{
    if (auto* c = channelOf(user)) c->callbackSyncMember(list, count);
}

void onIn(const _Member& member, void* user)
{
    if (auto* c = channelOf(user)) {
        // Copied before the virtual call, so overrides get a reference to this local copy rather
        // than to the library's record.
        const _Member copy = member;
        c->callbackJoinMember(copy);
    }
}

void onOut(unsigned tag, const char* identifier, ZKNet::DISCONNECT::TYPE type, void* user)
{
    // A null identifier becomes an empty string, since a std::string cannot be built from null.
    if (auto* c = channelOf(user)) c->callbackLeaveMember(tag, identifier ? identifier : "", type);
}

void onQos(unsigned tag, ZKNet::QOS::LEVEL level, void* user)
{
    if (auto* c = channelOf(user)) c->callbackQos(tag, level);
}

void onDisconnect(void* user)
{
    if (auto* c = channelOf(user)) c->callbackDisconnect();
}

void onConnectionState(ZKNet::CONNECTION::STATE state, void* user)
{
    if (auto* c = channelOf(user)) c->callbackConnectionState(state);
}

void onCustom(void* user)
{
    if (auto* c = channelOf(user)) c->callbackCustom();
}

void onException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int size, void* user)
{
    if (auto* c = channelOf(user)) c->callbackException(command, step, error, data, size);
}

void onRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total, char* data,
            int size, void* user)
{
    if (auto* c = channelOf(user)) c->callbackRead(order, type, tag, node, total, data, size);
}

}  // namespace

bool FVZKNetRoutedChannel::registerCallbacks()
{
    const bool registered = withClient([this](ZKNetCL* client) {
        if (!client) return false;
        // this is passed as the user pointer with each registration, so the callbacks above find
        // the channel again.
        client->RegisterEventCallback(onSync, onIn, onOut, onQos, onDisconnect, onConnectionState, onCustom, this);
        client->RegisterExceptionCallback(onException, this);
        client->RegisterReadCallback(onRead, this);
        return true;
    });
    // Reset to 1 whether or not registration succeeded.
    qosLevel_ = 1;
    return registered;
}

void FVZKNetRoutedChannel::consoleLine(const char* format, ...) const
{
    // vsnprintf cuts formatted text longer than 1023 characters; the channel name is added only at
    // printing.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[%s channel] %s\n", channelName(), line);
}

void FVZKNetRoutedChannel::callbackSyncMember(const _Member* members, int count)
{
    // Only whether a member list came is reported, not its contents.
    consoleLine("sync member, serverid : %s, members : %s", configure().serverId.c_str(),
                members && count > 0 ? "given" : "none");
}

void FVZKNetRoutedChannel::callbackJoinMember(const _Member& member)
{
    // The length is bounded by the array size and printed with %.*s, so an identifier filling the
    // whole array without a zero is not read past its end.
    const std::size_t length = ::strnlen(member.identifier_id, sizeof member.identifier_id);
    consoleLine("join member, tag : %u, id : %.*s", member.instant_tag, static_cast<int>(length), member.identifier_id);
}

void FVZKNetRoutedChannel::callbackLeaveMember(unsigned tag, const std::string& userId, ZKNet::DISCONNECT::TYPE type)
{
    consoleLine("leave member, tag : %u, id : %s, type : %d", tag, userId.c_str(), static_cast<int>(type));
}

void FVZKNetRoutedChannel::callbackQos(unsigned tag, ZKNet::QOS::LEVEL qos)
{
    // Keeps the last reported level for qosLevel().
    qosLevel_ = static_cast<int>(qos);
    consoleLine("qos, tag : %u, level : %d", tag, static_cast<int>(qos));
}

void FVZKNetRoutedChannel::callbackConnectionState(ZKNet::CONNECTION::STATE state)
{
    consoleLine("connection state : %d", static_cast<int>(state));
}

void FVZKNetRoutedChannel::callbackCustom() { consoleLine("custom callback"); }

void FVZKNetRoutedChannel::callbackRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node,
                                        int totalSize, const char* data, int readSize)
{
    // Only binary messages reach the reassembly, which gets the order, data and size; tag, node
    // and total size are not passed on.
    if (type == ZKNet::MESSAGE::BINARY) {
        FVZKNetChannelInstance::callbackRead(order, data, readSize);
        return;
    }
    consoleLine("read, type : %d, tag : %u, node : %d, total : %d, size : %d", static_cast<int>(type), tag,
                static_cast<int>(node), totalSize, readSize);
}
