/*
 * Performs one bounded GET with the download idle time-out and maps the answer to a Download.
 * Bytes are kept only for a non-empty 200 body.
 */
#include "web/SynchronousDownload.h"

#include "http/NetHttpManager.h"

namespace curalis::web {

Download synchronousDownload(const std::optional<std::string>& url, const DownloadLimits& limits)
{
    if (!url)
        return {};
    NetHttpManager::Options options = NetHttpManager::defaultOptions();
    options.idleTimeout = kDownloadTimeOut;
    NetHttpResponse answer = NetHttpManager(options).requestPlainGet(*url, limits.largestBody, limits.abandoned);
    // On failure, only the size flag is passed on to the caller.
    if (!answer.result || answer.statusCode != 200 || answer.bodyData.empty())
        return {std::nullopt, answer.bodyTooLarge};
    return {std::move(answer.bodyData), false};
}

}  // namespace curalis::web
