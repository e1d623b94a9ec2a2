/*
 * Serves and sends byte requests over named local IPC links. The service's State is shared with
 * the listener and connection callbacks only through weak pointers, so a callback that arrives
 * after the service is gone finds no state and returns. Each request with method
 * "messagePortRequest" and a binary "data" argument is answered by the delegate under the state
 * mutex, and the reply, tagged with msgid 1, goes back when the request carries a call id. The
 * client keeps a single connection, swaps it under its mutex and closes the old one outside it;
 * sendMessagePortData turns each outcome into a code from 0 to 3.
 */
#include "util/MessagePort.h"

using curalis::platform::IpcConnection;
using curalis::platform::IpcRequest;
using curalis::platform::IpcSendResult;
using nlohmann::json;

namespace {
constexpr int kMessageId = 1;
constexpr const char* kRequest = "messagePortRequest";
}  // namespace

struct MessagePortService::State {
    std::mutex mutex;
    MessagePortServiceDelegate* delegate = nullptr;
    std::vector<std::shared_ptr<IpcConnection>> links;

    // The mutex is held through the delegate call, which is why setDelegate waits for an answer in
    // progress; no delegate, or a delegate returning none, gives empty data.
    MessagePortData answer(const MessagePortData& request)
    {
        std::lock_guard lock(mutex);
        if (!delegate) {
            return {};
        }
        return delegate->responseFromRequestData(request).value_or(MessagePortData{});
    }
};

MessagePortService::MessagePortService() : state_(std::make_shared<State>()) {}

MessagePortService::~MessagePortService()
{
    stopService();
}

bool MessagePortService::startServiceWithName(const std::string& portName)
{
    // Starting again first drops the previous listener and all its connections.
    stopService();
    std::weak_ptr<State> weak = state_;
    listener_ = curalis::platform::IpcListener::listenNamed(
        portName,
        [weak](std::shared_ptr<IpcConnection> link) {
            auto state = weak.lock();
            if (!state) {
                return;
            }
            // The handler keeps only a weak reference, so the handler stored in the connection
            // does not keep that same connection alive.
            std::weak_ptr<IpcConnection> weakLink = link;
            link->start({[weak, weakLink](IpcRequest& r) {
                             auto s = weak.lock();
                             auto l = weakLink.lock();
                             const auto data = r.args.find("data");
                             // A request with another method, a missing or non-binary "data", or
                             // one arriving after the service state or the connection is gone, is
                             // dropped without a reply.
                             if (!s || !l || r.method != kRequest || data == r.args.end() || !data->is_binary()) {
                                 return;
                             }
                             const MessagePortData request(data->get_binary().begin(), data->get_binary().end());
                             const MessagePortData reply = s->answer(request);
                             // A request whose call id is zero gets no reply.
                             if (r.callId) {
                                 l->reply(r.callId, json{{"msgid", kMessageId}, {"data", json::binary(reply)}});
                             }
                         },
                         {}});
            std::lock_guard lock(state->mutex);
            // Finished connections are pruned on each new accept, so the list holds only the
            // latest finished ones until the next connection comes.
            std::erase_if(state->links, [](const auto& l) { return l->finished(); });
            state->links.push_back(std::move(link));
        },
        {});
    return listener_ != nullptr;
}

void MessagePortService::stopService()
{
    if (listener_) {
        listener_->stop();
        listener_.reset();
    }
    // The connections are taken out under the lock and closed after it is released.
    std::vector<std::shared_ptr<IpcConnection>> links;
    {
        std::lock_guard lock(state_->mutex);
        links.swap(state_->links);
    }
    for (auto& l : links) {
        l->close();
    }
}

MessagePortData MessagePortService::getResponseDataFromRequest(const MessagePortData& request)
{
    return state_->answer(request);
}

void MessagePortService::setDelegate(MessagePortServiceDelegate* delegate)
{
    std::lock_guard lock(state_->mutex);  // waits for an answer in progress
    state_->delegate = delegate;
}

MessagePortClient::~MessagePortClient()
{
    disconnectService();
}

bool MessagePortClient::connectService(const std::string& portName)
{
    // Null when no service holds the port; the previous connection is replaced either way, so a
    // failed connect also drops an older link.
    auto link = curalis::platform::ipcConnectNamed(portName);
    if (link) {
        link->setSendTimeout(kSendTimeout);
        link->start({});
    }
    std::shared_ptr<IpcConnection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(remote_, link);
    }
    if (old) {
        old->close();
    }
    return link != nullptr;
}

void MessagePortClient::disconnectService()
{
    std::shared_ptr<IpcConnection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(remote_);
    }
    if (old) {
        old->close();
    }
}

std::int64_t MessagePortClient::sendMessagePortData(const MessagePortData& data, bool waitResponse,
                                                    MessagePortData* response)
{
    std::shared_ptr<IpcConnection> link;
    {
        std::lock_guard lock(mutex_);
        // Copying the shared pointer keeps the link alive through the send even if
        // disconnectService runs meanwhile.
        link = remote_;
    }
    if (!link) {
        return 1;
    }
    const json args{{"msgid", kMessageId}, {"data", json::binary(data)}};
    auto toCode = [](IpcSendResult r) -> std::int64_t {
        // Ok maps to 0, Timeout to 2, and any other result to 3.
        return r == IpcSendResult::Ok ? 0 : r == IpcSendResult::Timeout ? 2 : 3;
    };
    if (!waitResponse) {
        return toCode(link->send(kRequest, args));
    }
    IpcSendResult sent{};
    auto reply = link->callAndWait(kRequest, args, kReceiveTimeout, &sent);
    // A failure to send is reported by its own code before any reply is looked at.
    if (sent != IpcSendResult::Ok) {
        return toCode(sent);
    }
    // No reply came back within kReceiveTimeout or over the link.
    if (!reply) {
        return 3;
    }
    const auto it = reply->args.find("data");
    if (it == reply->args.end() || !it->is_binary()) {
        return 3;
    }
    // With a null `response` the reply is discarded and the result is still 0.
    if (response) {
        response->assign(it->get_binary().begin(), it->get_binary().end());
    }
    return 0;
}
