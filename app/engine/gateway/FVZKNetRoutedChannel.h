// What the clipboard, file-transfer and control channels share: the nine
// library callbacks (member sync, member in, member out, quality level,
// disconnect, connection state, custom event, exception, read), each
// registered with the channel as context and routed to the channel method of
// the same meaning, and the quality level last reported. These channels
// serve a full remote session; the diagnosis itself makes none of them.
#pragma once

#include <atomic>
#include <string>

#include "gateway/FVZKNetChannelInstance.h"

// Frames per second for the quality levels 1 (best) to 6; index 0 unused.
inline constexpr int list_fps_from_qoslevel[7] = {0, 30, 25, 20, 15, 10, 5};

class FVZKNetRoutedChannel : public FVZKNetChannelInstance {
public:
    using FVZKNetChannelInstance::FVZKNetChannelInstance;

    // Registers the nine callbacks with the client object and sets the
    // quality level to 1. False without an object.
    virtual bool registerCallbacks();

    int baseFpsLevel() const { return baseFpsLevel_.load(); }
    void setBaseFpsLevel(int level) { baseFpsLevel_ = level; }
    int qosLevel() const { return qosLevel_.load(); }

    // Routed callbacks (library threads).
    virtual void callbackSyncMember(const _Member* members, int count);
    virtual void callbackJoinMember(const _Member& member);  // a copy of the library's record
    virtual void callbackLeaveMember(unsigned tag, const std::string& userId, ZKNet::DISCONNECT::TYPE type);
    virtual void callbackQos(unsigned tag, ZKNet::QOS::LEVEL qos);
    virtual void callbackDisconnect() = 0;
    virtual void callbackConnectionState(ZKNet::CONNECTION::STATE state);
    virtual void callbackCustom();
    virtual void callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, const void* data,
                                   int size) = 0;
    // Binary messages (type 11) go to the reassembly; audio, video and text
    // only give a console line.
    virtual void callbackRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node,
                              int totalSize, const char* data, int readSize);
    using FVZKNetChannelInstance::callbackRead;

protected:
    // The name in this channel's console lines ("Clipboard", "ftp", "control").
    virtual const char* channelName() const = 0;
    void consoleLine(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    std::atomic<int> baseFpsLevel_{0};
    std::atomic<int> qosLevel_{0};
};
