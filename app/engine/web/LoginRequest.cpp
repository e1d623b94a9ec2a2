/*
 * Builds the login form POST and runs it through runWebQuery. A successful answer keeps its parsed
 * XML table, and a failed one keeps its error code and message.
 */
#include "web/LoginRequest.h"

#include "web/TimedExchange.h"

NetHttpRequest LoginRequest::createNetHttpRequest(const LoginRquestParam& param) const
{
    NetHttpRequest request;
    request.url = param.url;
    request.method = NetHttpRequest::POST;
    request.requestDataType = NetHttpRequest::Form;
    request.responseDataType = NetHttpRequest::XML;
    request.requestParameters = nlohmann::ordered_json{{"GUID", param.guid}, {"ZKVFlag", std::to_string(param.zkvFlag)}};
    return request;
}

bool LoginRequest::sendLoginWebQuery(const LoginRquestParam& param)
{
    const NetHttpRequest request = createNetHttpRequest(param);
    // Set before waiting so that the early return on a time-out leaves it true; it is cleared as
    // soon as any answer arrives.
    isTimeout_ = true;
    // The task captures copies of the manager and request because it may keep running after the
    // wait gives up.
    const NetHttpManager manager = _net_http_manager;
    std::optional<NetHttpResponse> answer = curalis::web::runWebQuery(
        [manager, request](const std::atomic<bool>& abandoned) { return manager.requestHttp(request, &abandoned); },
        "Login");
    if (!answer)
        return false;
    isTimeout_ = false;
    if (answer->result) {
        _result_data = std::move(answer->resultData);
        return true;
    }
    _error_code = answer->errorCode;
    _error_msg = answer->errorMessage;
    return false;
}
