/*
 * Wraps one LoginRequest and one LiveViewUploadRequest. Each send builds a request record with the
 * URL from combineUrl, runs it, and on failure copies the request's time-out flag, error code and
 * message into this object. isTimeout_ is cleared at the start of every send. errorCode_ and
 * errorMsg_ are written only on failure, so after a success they still hold the previous failure's
 * values. The response getters parse the request's last result again on each call.
 */
#include "web/WebQueryManager.h"

#include <cstdio>

#include "Bundle.h"
#include "LocalFile.h"

namespace {

// The test image shipped with the application; none when it is missing, not
// a regular file or larger than kMaxTestImageSize.
std::optional<std::string> testImage()
{
    const auto path = curalis::platform::Bundle::main().resourcesPath() / "kldreset.jpg";
    // Missing, not a regular file or larger than the cap all give no image.
    auto file = curalis::platform::readRegularFile(path, WebQueryManager::kMaxTestImageSize);
    if (!file.ok())
        return std::nullopt;
    // Moves the bytes out instead of copying them.
    return std::move(file.data);
}

}  // namespace

bool WebQueryManager::sendLoginWebQuery(const std::optional<std::string>& host, const std::optional<std::string>& port,
                                        const std::string& subUrl)
{
    // Cleared first so a flag from an earlier query never leaks into this one.
    isTimeout_ = false;
    LoginRquestParam param;
    param.url = combineUrl(host, port, subUrl);
    if (_login_web_query.sendLoginWebQuery(param)) {
        std::printf("sendLoginWebQuery success\n");
        return true;
    }
    // The time-out flag is only set on the failure path.
    if (_login_web_query.isTimeout()) {
        std::printf("Time Out\n");
        isTimeout_ = true;
    }
    std::printf("sendLoginWebQuery fail\n");
    errorCode_ = _login_web_query.getErrorCode();
    errorMsg_ = _login_web_query.getErrorMessage();
    return false;
}

std::optional<LoginResponseParam> WebQueryManager::getLoginQueryResponseData() const
{
    return LoginResponse().LoginWebQueryResponseParsing(_login_web_query.getResultData());
}

bool WebQueryManager::sendLiveViewUploadWebQuery(const std::optional<std::string>& host,
                                                 const std::optional<std::string>& port, const std::string& subUrl)
{
    isTimeout_ = false;
    LiveViewUploadRquestParam param;
    param.url = combineUrl(host, port, subUrl);
    // The image may be absent; the record is sent all the same.
    param.imageData = testImage();
    if (_upload_webQuery.sendUploadWebQuery(param)) {
        std::printf("sendLiveViewUploadWebQuery success\n");
        return true;
    }
    if (_upload_webQuery.isTimeout()) {
        std::printf("Time Out\n");
        isTimeout_ = true;
    }
    std::printf("sendLiveViewUploadWebQuery fail\n");
    errorCode_ = _upload_webQuery.getErrorCode();
    errorMsg_ = _upload_webQuery.getErrorMessage();
    // What the server holds from an earlier upload tells why this one failed.
    const std::string imagePath = std::string("/services/api/liveview/agents/") + kDiagnosticClientGuid + ".jpg";
    // The download is attempted after any failure, time-outs included, against the same host and
    // port.
    const auto image = _upload_webQuery.liveViewDownloadWebQuery(combineUrl(host, port, imagePath));
    liveViewUploadError_ = _upload_webQuery.liveViewDownloadCheck(image);
    return false;
}

std::optional<LiveViewUploadResponseParam> WebQueryManager::getLiveViewUploadQueryResponseString() const
{
    // Parses the stored result string on each call; nothing is cached.
    return LiveViewUploadResponse().parseData(_upload_webQuery.getResultString());
}
