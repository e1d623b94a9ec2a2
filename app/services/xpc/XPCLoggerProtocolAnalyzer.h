// The viewer's decoder of the blobs the logger sends: outer record, then
// (category 0, command 0) the inner record, handed to the delegate.
#pragma once

#include <optional>

#include "XPCLoggerProtocol.h"
#include "XPCLoggerSendData.h"

class XPCLoggerProtocolAnalyzerDelegate {
public:
    virtual ~XPCLoggerProtocolAnalyzerDelegate() = default;
    // none when the inner record could not be decoded.
    virtual void receiveLogData(const std::optional<XPCLoggerSendData>& data) = 0;
};

class XPCLoggerProtocolAnalyzer {
public:
    // Decodes one blob; a decoding error writes "Unarchive error : <why>" to
    // the console and goes on with no record.
    void commandAnalyze(const XPCBlob& blob);
    void parseProtocol(const std::optional<XPCLoggerProtocol>& protocol);
    void parseCommand(const std::optional<XPCLoggerProtocol>& protocol);

    XPCLoggerProtocolAnalyzerDelegate* delegate() const { return delegate_; }
    void setDelegate(XPCLoggerProtocolAnalyzerDelegate* delegate) { delegate_ = delegate; }

private:
    XPCLoggerProtocolAnalyzerDelegate* delegate_ = nullptr;
};
