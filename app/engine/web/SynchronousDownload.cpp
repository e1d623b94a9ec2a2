#include "web/SynchronousDownload.h"

#include "http/NetHttpManager.h"

namespace curalis::web {

std::optional<std::string> synchronousDownload(const std::optional<std::string>& url)
{
    if (!url)
        return std::nullopt;
    NetHttpManager::Options options = NetHttpManager::defaultOptions();
    options.idleTimeout = std::chrono::seconds(5);
    NetHttpRequest request;
    request.url = url;
    request.method = NetHttpRequest::GET;
    request.responseDataType = NetHttpRequest::Unparsed;
    request.requestParameters.reset();
    NetHttpResponse answer = NetHttpManager(options).requestHttp(request);
    if (!answer.result || answer.statusCode != 200 || answer.bodyData.empty())
        return std::nullopt;
    return std::move(answer.bodyData);
}

}  // namespace curalis::web
