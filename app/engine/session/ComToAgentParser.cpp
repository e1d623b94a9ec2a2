#include "session/ComToAgentParser.h"

#include <functional>
#include <map>

namespace {

using Delegate = std::shared_ptr<ComToAgentParserDelegate>;
// Builds the record of one command and returns the call that hands it over.
using Route = std::function<std::function<void()>(const ComToAgentData&, const Delegate&)>;

template <typename Record>
Route withRecord(void (ComToAgentParserDelegate::*operation)(std::shared_ptr<Record>))
{
    return [operation](const ComToAgentData& envelope, const Delegate& d) -> std::function<void()> {
        auto record = Record::initWithData(envelope.commandDetailData);
        return [d, operation, record] { ((*d).*operation)(record); };
    };
}

Route plain(void (ComToAgentParserDelegate::*operation)())
{
    return [operation](const ComToAgentData&, const Delegate& d) -> std::function<void()> {
        return [d, operation] { ((*d).*operation)(); };
    };
}

// Command key -> record and delegate operation. Keys not listed are ignored.
const std::map<std::int32_t, Route>& routes()
{
    using D = ComToAgentParserDelegate;
    static const std::map<std::int32_t, Route> table = {
        {3001, plain(&D::recvAgentResetConfig)},
        {3002, plain(&D::recvAgentConnectionCheck)},
        {3003, plain(&D::recvAgentLogout)},
        {3004, plain(&D::recvAgentUpdate)},
        {3005, plain(&D::recvAgentUninstall)},
        {3016, plain(&D::recvAgentLiveCheck)},
        {3032, withRecord(&D::recvAgentLiveview)},
        {5003, withRecord(&D::recvProcessGetList)},
        {5004, withRecord(&D::recvProcessKill)},
        {5005, withRecord(&D::recvProcessLaunch)},
        {5006, withRecord(&D::recvSystemCommand)},
        {5007, withRecord(&D::recvRemoteControlApp)},
        {5009, withRecord(&D::recvAgentRestartService)},
        {5010, withRecord(&D::recvScreenshot)},
        {5011, withRecord(&D::recvSystemInfo)},
        {5013, withRecord(&D::recvRemoteControlInvite)},
        {5025, withRecord(&D::recvWOLRelay)},
        // The close command carries a new, empty record whatever its body holds.
        {5033, [](const ComToAgentData&, const Delegate& d) -> std::function<void()> {
             return [d] { d->recvRemoteControlClose(std::make_shared<RemoteControlCloseData>()); };
         }},
        {5048, withRecord(&D::recvRemoteAgreement)},
        {5064, withRecord(&D::recvRemoteControlWeb)},
        {5065, [](const ComToAgentData& envelope, const Delegate& d) -> std::function<void()> {
             return [d, key = envelope.commandKey] { d->recvRemoteControlWebClose(key); };
         }},
    };
    return table;
}

}  // namespace

ComToAgentParser::ComToAgentParser() = default;

void ComToAgentParser::setDelegate(std::shared_ptr<ComToAgentParserDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ComToAgentParserDelegate> ComToAgentParser::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

void ComToAgentParser::recvComToAgentMsg(const std::vector<std::uint8_t>& message)
{
    const Delegate d = delegate();
    if (!d) return;
    if (!messageQueue_) {
        messageQueue_ = d->getTargetQueue();
        // A delegate without a queue of its own is called on the parser's.
        if (!messageQueue_) messageQueue_ = &queue_;
    }
    const auto envelope = ComToAgentData::initWithData(message);
    if (!envelope) return;
    const auto route = routes().find(envelope->commandKey);
    if (route == routes().end()) return;
    messageQueue_->post(route->second(*envelope, d));
}
