// The clipboard channel: received clipboard records go to the delegate.
#pragma once

#include <atomic>

#include "gateway/FVZKNetRoutedChannel.h"

// Receives disconnects and exceptions on the library's threads, and records on the channel's data
// queue.
class FVZKNetClipboardChannelDelegate {
public:
    virtual ~FVZKNetClipboardChannelDelegate() = default;
    virtual void disconnectedClipboardChannel() = 0;
    // command and step arrive as the library's enum values converted to int.
    virtual void exceptionClipboardChannel(int command, int step, int error) = 0;
    // recvedDataSize is the record's size field, which equals data.size() after decoding.
    virtual void writeRecvedClipboardData(const std::string& text, std::uint32_t recvedDataSize, std::int64_t token,
                                          const std::vector<std::uint8_t>& data) = 0;
};

class FVZKNetClipboardChannel : public FVZKNetRoutedChannel {
public:
    using FVZKNetRoutedChannel::FVZKNetRoutedChannel;
    // Calls shutdownChannel before this class's members go, so no callback reaches delegate_ after
    // it is destroyed.
    ~FVZKNetClipboardChannel() override { shutdownChannel(); }

    // Not owned; must outlive the channel's callbacks.
    void setDelegate(FVZKNetClipboardChannelDelegate* delegate) { delegate_ = delegate; }
    // The viewer index is only stored and returned here, atomically.
    std::int64_t viewerIndex() const { return viewerIndex_.load(); }
    void setViewerIndex(std::int64_t index) { viewerIndex_ = index; }

    void callbackDisconnect() override;
    void callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, const void* data,
                           int size) override;
    void receiveDataReady(const std::string& text, std::uint32_t recvedDataSize, std::int64_t token,
                          const std::vector<std::uint8_t>& data) override;

protected:
    const char* channelName() const override { return "Clipboard"; }

private:
    // Null until setDelegate; each callback checks it before use.
    std::atomic<FVZKNetClipboardChannelDelegate*> delegate_{nullptr};
    std::atomic<std::int64_t> viewerIndex_{0};
};
