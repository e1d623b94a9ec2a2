// The control channel: each binary message piece is a JSON object for the
// delegate.
#pragma once

#include <atomic>

#include <nlohmann/json.hpp>

#include "gateway/FVZKNetRoutedChannel.h"

class FVZKNetControlChannelDelegate {
public:
    virtual ~FVZKNetControlChannelDelegate() = default;
    virtual void disconnectedControlChannel() = 0;
    virtual void exceptionControlChannel(int command, int step, int error) = 0;
    virtual void recvControlMessage(const nlohmann::json& message) = 0;
};

class FVZKNetControlChannel : public FVZKNetRoutedChannel {
public:
    using FVZKNetRoutedChannel::FVZKNetRoutedChannel;
    ~FVZKNetControlChannel() override { shutdownChannel(); }

    void setDelegate(FVZKNetControlChannelDelegate* delegate) { delegate_ = delegate; }

    void callbackDisconnect() override;
    void callbackException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, const void* data,
                           int size) override;
    // Binary: the piece parsed as JSON goes to recvControlMessage (a piece
    // that is no JSON is dropped with a log line); other types as the base.
    void callbackRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int totalSize,
                      const char* data, int readSize) override;

protected:
    const char* channelName() const override { return "control"; }

private:
    std::atomic<FVZKNetControlChannelDelegate*> delegate_{nullptr};
};
