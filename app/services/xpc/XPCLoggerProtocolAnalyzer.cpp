/*
 * Decodes one blob from the logger in two layers: the outer record is unarchived, only category 0
 * with command 0 goes on, and its commandData is unarchived as the inner record and handed to the
 * delegate, if one is set. Each decoding failure is written to the console, and the chain goes on
 * with no record.
 */
#include "XPCLoggerProtocolAnalyzer.h"

void XPCLoggerProtocolAnalyzer::commandAnalyze(const XPCBlob& blob)
{
    std::string error;
    auto protocol = XPCLoggerProtocol::unarchive(blob, error);
    if (!protocol) {
        xpc_archive::console("Unarchive error : " + error);
    }
    // Called even on failure: parseProtocol turns a missing record into a plain return.
    parseProtocol(protocol);
}

void XPCLoggerProtocolAnalyzer::parseProtocol(const std::optional<XPCLoggerProtocol>& protocol)
{
    // A record that failed to decode has no category; only category 0 goes on.
    if (!protocol || protocol->category != 0) {
        return;
    }
    parseCommand(protocol);
}

void XPCLoggerProtocolAnalyzer::parseCommand(const std::optional<XPCLoggerProtocol>& protocol)
{
    if (!protocol || protocol->command != 0) {
        return;
    }
    std::string error;
    auto data = XPCLoggerSendData::unarchive(protocol->commandData, error);
    if (!data) {
        xpc_archive::console("Unarchive error : " + error);
    }
    // A failed inner decode still reaches the delegate, as none.
    if (delegate_) {
        delegate_->receiveLogData(data);
    }
}
