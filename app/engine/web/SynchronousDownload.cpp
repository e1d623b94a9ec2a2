#include "web/SynchronousDownload.h"

#include "http/NetHttpManager.h"

namespace curalis::web {

std::optional<std::string> synchronousDownload(const std::optional<std::string>& url)
{
    if (!url)
        return std::nullopt;
    NetHttpManager::Options options = NetHttpManager::defaultOptions();
    options.idleTimeout = std::chrono::seconds(5);
    NetHttpResponse answer = NetHttpManager(options).requestPlainGet(*url);
    if (!answer.result || answer.statusCode != 200 || answer.bodyData.empty())
        return std::nullopt;
    return std::move(answer.bodyData);
}

}  // namespace curalis::web
