// The file-transfer channel: received file records and members leaving go
// to the delegate.
#pragma once

#include <atomic>
#include <memory>

#include "gateway/FVZKNetRoutedChannel.h"

class FVZKNetFtpChannelDelegate {
public:
    virtual ~FVZKNetFtpChannelDelegate() = default;
    virtual void processLeaveMember(unsigned tag, const std::string& userId, int disconnectType) = 0;
    virtual void processChannelDisconnect() = 0;
    virtual void writeRecvedFile(const std::string& text, std::uint32_t recvedFileSize, std::int64_t token,
                                 const std::vector<std::uint8_t>& data) = 0;
};

class FVZKNetFtpChannel : public FVZKNetRoutedChannel {
public:
    using FVZKNetRoutedChannel::FVZKNetRoutedChannel;
    ~FVZKNetFtpChannel() override { shutdownChannel(); }

    void setDelegate(FVZKNetFtpChannelDelegate* delegate) { delegate_ = delegate; }
    std::int64_t viewerIndex() const { return viewerIndex_.load(); }
    void setViewerIndex(std::int64_t index) { viewerIndex_ = index; }

    // Also makes the channel's serial queue "com.talmoro.qx.network.zknet.ftp.queue".
    bool registerCallbacks() override;
    curalis::platform::SerialExecutor* ftpQueue() const { return ftpQueue_.get(); }

    // Members that left on their own, were forced out or dropped by the
    // server reach the delegate; a user request or a time-out only logs.
    void callbackLeaveMember(unsigned tag, const std::string& userId, ZKNet::DISCONNECT::TYPE type) override;
    void callbackDisconnect() override;
    void callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, const void* data,
                           int size) override;
    void receiveDataReady(const std::string& text, std::uint32_t recvedDataSize, std::int64_t token,
                          const std::vector<std::uint8_t>& data) override;

protected:
    const char* channelName() const override { return "ftp"; }

private:
    std::atomic<FVZKNetFtpChannelDelegate*> delegate_{nullptr};
    std::atomic<std::int64_t> viewerIndex_{0};
    std::unique_ptr<curalis::platform::SerialExecutor> ftpQueue_;
};
