/*
 * runCheck drives the steps in order: credentials from setPNSAuthInfo, the connect settings, an
 * optional system proxy test, the connect, the subscribe and finally the JOIN. The helpers in the
 * anonymous namespace keep broker and web answers printable, and the password is masked wherever
 * it is printed. The delegate methods run later on the library's thread and reach the manager only
 * through the atomic pointer that runCheck stores.
 */
#include "push/PushCheckModule.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "TextUtil.h"
#include "http/NetHttpManager.h"
#include "manager/ModuleManager.h"
#include "model/ModuleLog.h"
#include "push/PNSMessageJoin.h"
#include "web/LoginRequest.h"

namespace {

// Gives printf a text for an absent value, since passing a null pointer to %s is not allowed.
const char* orNull(const std::optional<std::string>& text)
{
    return text ? text->c_str() : "(null)";
}

// The leading decimal number of a text (0 when there is none).
std::int32_t leadingNumber(const std::optional<std::string>& text)
{
    // strtol stops at the first non-digit, so "8883abc" gives 8883 and an absent text gives 0; the
    // clamp keeps "99999999999" at INT32_MAX instead of wrapping.
    const long value = std::strtol(text.value_or("").c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// The answer as it may be shown: the password member masked.
std::string printableAnswer(const NetHttpResponse& response)
{
    if (response.resultData && response.resultData->is_object()) {
        // Only a copy is masked, so the response still holds the real password that setPNSAuthInfo
        // reads after printing.
        nlohmann::json shown = *response.resultData;
        if (shown.contains("password"))
            shown["password"] = "********";
        return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Anything that is not a JSON object is shown only by its size, so its body is never printed.
    return "(" + std::to_string(response.bodyData.size()) + " bytes, not a JSON object)";
}

std::optional<std::string> textMember(const std::optional<nlohmann::json>& object, const char* name)
{
    if (!object || !object->is_object())
        return std::nullopt;
    const auto it = object->find(name);
    if (it == object->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

PushCheckModule::PushCheckModule(ZKMqttManager::Options options)
    : options_(options),
      _mqtt_manager(std::make_unique<ZKMqttManager>(std::move(options))),
      mqtt_(_mqtt_manager.get())
{
    mqtt_->setDelegate(this);
}

PushCheckModule::~PushCheckModule()
{
    // The client goes first, while everything its callbacks touch is still
    // here; its destructor waits for callbacks in progress.
    std::unique_ptr<ZKMqttManager> client = std::move(_mqtt_manager);
    client.reset();
}

std::string PushCheckModule::diagnosisTopic()
{
    // The same topic is used for the subscribe and the publish, so the broker delivers the JOIN
    // back to this client, and received compares against it.
    return std::string("/cura_lis/") + kDiagnosticClientGuid;
}

std::string PushCheckModule::credentialUrl()
{
    const auto& site = curalis::proxy::productWebSite();
    // The default https port 443 is left out; any other, say 8443, gives "host:8443".
    const std::string port = site.httpsPort == 443 ? std::string() : ":" + std::to_string(site.httpsPort);
    return "https://" + site.host + port + "/jwk/cura-lis-auth";
}

ProxyManager& PushCheckModule::initializeProxyManager()
{
    if (!_proxy_manager) {
        _proxy_manager = std::make_unique<ProxyManager>(options_.proxyEnvironment);
        _proxy_manager->setConfigure(curalis::proxy::webSiteConfigure());
    }
    return *_proxy_manager;
}

bool PushCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                               const std::optional<std::string>& port)
{
    // Stored before anything can fail, so events of this connect find the manager; a later
    // runCheck with another manager replaces it.
    manager_.store(&manager);
    // Fetched first because the connect settings below copy the username and password.
    setPNSAuthInfo();

    ZKMqttConfigure settings("talmoro");
    settings.mqttServer = host;
    settings.mqttPort = leadingNumber(port);
    settings.useSSL = true;
    settings.useWill = false;
    settings.mqttUserName = _mqtt_username;
    settings.mqttUserPwd = _mqtt_password;
    std::printf("username:%s\n password:%s\n", orNull(_mqtt_username), _mqtt_password ? "********" : "(null)");

    ProxyManager& proxy = initializeProxyManager();
    if (proxy.checkUseProxy()) {
        const std::int64_t result = proxy.runSystemSettingProxyTest();
        // The test's own tunnel leads to the web site; nobody uses it.
        proxy.module().proxyClose();
        // Only an open tunnel counts as a passed test; any other result leaves the settings
        // direct.
        if (result == ProxyModule::kTunnelOpen) {
            moduleLog(1, "0", "proxy check success");
            const ZKProxyInfo info = proxy.getProxyInfo();
            settings.proxyServer = info.proxyServer;
            settings.proxyPort = leadingNumber(info.proxyPort);
            settings.proxyUser = info.proxyUser;
            settings.proxyPassword = info.proxyPassword;
            // 2 makes the MQTT manager use the proxy given here rather than decide on one again.
            settings.proxyUse = 2;
        } else {
            moduleLog(2, "0", "proxy check fail");
        }
    } else {
        moduleLog(1, "0", "proxy not use");
    }

    std::optional<ZKError> error;
    if (!mqtt_->mqttConnect(settings, &error)) {
        // A failed connect leaves an error code with the manager and clears its received flag, so
        // no earlier success is left standing.
        manager.setModuleErrorCode("212");
        manager.setMqttMessageReceiveSuccess(false);
        moduleLog(1, "0", "mqttConnect failed errorcode:%s errorMsg:%s",
                  error ? error->errorCode.c_str() : "(null)", error ? error->errorMessage.c_str() : "(null)");
        return false;
    }
    moduleLog(1, "[ModuleManager]", "ZkMqtt Module connect");
    const std::string topic = diagnosisTopic();
    // Quality of service 1; a failed subscribe closes the client and reports failure without
    // sending the JOIN.
    if (mqtt_->subscribeTopic(topic, 1) != MQTTCLIENT_SUCCESS) {
        manager.setMqttMessageReceiveSuccess(false);
        mqtt_->closeMqtt();
        moduleLog(1, "[ModuleManager]", "subscribeTopic fail");
        return false;
    }
    moduleLog(1, "[ModuleManager]", "subscribeTopic success");
    // Sent only after the subscribe succeeded, so the broker can deliver it back, which is what
    // received waits for.
    sendMessageJoin(topic);
    return true;
}

void PushCheckModule::setPNSAuthInfo()
{
    NetHttpRequest request;
    request.url = credentialUrl();
    std::printf("url:%s\n", request.url->c_str());
    request.method = NetHttpRequest::GET;
    request.requestDataType = NetHttpRequest::JSONText;
    request.responseDataType = NetHttpRequest::JSONAnswer;

    const NetHttpResponse response = NetHttpManager().requestHttp(request);
    std::printf("response: %s\n", printableAnswer(response).c_str());
    if (!response.result) {
        std::printf("http request failed\n");
        return;
    }
    // A successful answer without a string member sets that member back to absent.
    _mqtt_username = textMember(response.resultData, "username");
    _mqtt_password = textMember(response.resultData, "password");
}

void PushCheckModule::sendMessageJoin(const std::string& topic)
{
    moduleLog(1, "0", "[ModuleManger] send message join");
    PNSMessageJoin join;
    join.clientId = "curalis";
    join.messageKey = 0;
    join.isOwner = false;
    join.displayName = "curalis_dummy_display_name";
    // The fields above are set first, as initializeDefault expects them set before it runs.
    join.initializeDefault();
    const std::string text = join.getJsonMessage();
    moduleLog(0, "0", "json message : \r\n%s", text.c_str());
    sendMqtt(topic, text);
}

void PushCheckModule::sendMqtt(const std::string& topic, const std::string& message)
{
    // Quality of service 2 and not retained; once the broker confirms delivery, the library's
    // delivered callback reaches sended.
    mqtt_->publishData(message, topic, 2);
}

void PushCheckModule::received(const std::optional<std::string>& message, const std::string& topic)
{
    // Both come from the broker: one line each, of a bounded length.
    const std::string shownTopic = curalis::text::forLogLine(topic);
    const std::string shown = message ? curalis::text::forLogLine(*message) : "(null)";
    moduleLog(1, "0", "recv message topic(%s) : %s", shownTopic.c_str(), shown.c_str());
    if (ModuleManager* manager = manager_.load())
        manager->setMqttMessageReceiveSuccess(topic == diagnosisTopic());
}

void PushCheckModule::sended(int token)
{
    moduleLog(1, "0", "sended token : %d", token);
}

void PushCheckModule::disconnected(const std::string&)
{
    moduleLog(1, "0", "disconnected mqtt");
    // This runs inside the library's connection-lost callback, so closeMqtt posts the close to its
    // own thread rather than destroying the client here.
    mqtt_->closeMqtt();
}
