// The agent command parser on what follows a 30300 packet's text: the first
// byte chooses between a whole envelope handed to the parser (its records
// reach a delegate that runs them at once) and a command body read directly
// by one record class.
#include "session/AgentCommandRecords.h"
#include "session/ComToAgentParser.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using curalis::platform::Executor;
using curalis::platform::Task;

// Runs every task on the posting thread, so a command is handled whole
// before the next input.
class InlineExecutor final : public Executor {
public:
    void post(Task task) override { task(); }

protected:
    bool runsOnThisThread() const override { return true; }
};

// The viewer mode is kept in lower case.
void checkRemoteControl(const std::shared_ptr<RemoteControlAppData>& r)
{
    if (!r)
        return;
    for (char c : r->viewerMode) {
        if (c >= 'A' && c <= 'Z')
            std::abort();
    }
}

class Receiver final : public ComToAgentParserDelegate {
public:
    Executor* getTargetQueue() override { return &queue_; }
    void recvRemoteControlApp(std::shared_ptr<RemoteControlAppData> r) override { checkRemoteControl(r); }
    void recvRemoteControlInvite(std::shared_ptr<RemoteControlInviteData> r) override { checkRemoteControl(r); }
    void recvRemoteControlClose(std::shared_ptr<RemoteControlCloseData> r) override
    {
        // Always a new, empty record, whatever the body held.
        if (!r || !r->loginID.empty() || r->commandKey() != 0)
            std::abort();
    }

private:
    InlineExecutor queue_;
};

// A record made from a body carries the body's first integer as its key.
template <typename Record>
std::shared_ptr<Record> readBody(const AgentCommandBody& body)
{
    auto record = Record::initWithData(body);
    if (!record)
        return record;
    const std::int32_t key = std::int32_t(std::uint32_t(body[0]) | std::uint32_t(body[1]) << 8 |
                                          std::uint32_t(body[2]) << 16 | std::uint32_t(body[3]) << 24);
    if (record->commandKey() != key)
        std::abort();
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static ComToAgentParser parser;
    static const bool ready = (parser.setDelegate(std::make_shared<Receiver>()), true);
    (void)ready;
    const std::vector<std::uint8_t> rest(data + 1, data + size);
    switch (data[0] % 16) {
    case 0: parser.recvComToAgentMsg(rest); break;
    case 1: readBody<ProcessGetListData>(rest); break;
    case 2: readBody<ProcessKillData>(rest); break;
    case 3: readBody<ProcessLaunchData>(rest); break;
    case 4: readBody<SystemCommandData>(rest); break;
    case 5: checkRemoteControl(readBody<RemoteControlAppData>(rest)); break;
    case 6: readBody<RestartServiceData>(rest); break;
    case 7: readBody<ScreenshotData>(rest); break;
    case 8: readBody<GetSystemInfoData>(rest); break;
    case 9: checkRemoteControl(readBody<RemoteControlInviteData>(rest)); break;
    case 10: readBody<RemoteControlWebData>(rest); break;
    case 11: readBody<WakeOnLanRelayData>(rest); break;
    case 12: readBody<RemoteControlCloseData>(rest); break;
    case 13: readBody<RemoteAgreementData>(rest); break;
    case 14: readBody<LiveviewData>(rest); break;
    case 15: {
        // The envelope alone, as the parser decodes it.
        const auto envelope = ComToAgentData::initWithData(rest);
        if (envelope && envelope->commandDetailData.size() < 4)
            std::abort();
        break;
    }
    }
    return 0;
}
