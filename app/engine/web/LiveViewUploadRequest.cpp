/*
 * Builds the Upload check's image post as a hand-made multipart body, sends it through
 * runWebQuery, and keeps the outcome in the object's fields. sendUploadWebQuery stores the
 * parameters, builds the request through createNetHttpRequest and makeLiveViewBodyData, then waits
 * on the answer. liveViewDownloadCheck later compares a fetched image with the image data stored
 * by the last sendUploadWebQuery, so it gives meaningful results only after that call.
 */
#include "web/LiveViewUploadRequest.h"

#include "web/SynchronousDownload.h"
#include "web/TimedExchange.h"

namespace {

std::string textPart(const std::string& name, const std::string& value)
{
    // Each part opens with the CRLF that ends the previous part, so the values themselves carry no
    // line ending.
    return "\r\n--" + std::string(LiveViewUploadRequest::kBoundary) + "\r\n"
           + "Content-Disposition: form-data; name=\"" + name + "\"\r\nContent-Type: text/plain\r\n" + "\r\n"
           + value;
}

}  // namespace

std::string LiveViewUploadRequest::makeLiveViewBodyData(const LiveViewUploadRquestParam& param)
{
    std::string body;
    body += textPart("GUID", param.guid);
    body += textPart("ImagePath", param.imagePath);
    body += textPart("ImageWidth", std::to_string(param.imageWidth));
    body += textPart("ImageHeight", std::to_string(param.imageHeight)) + "\r\n";
    body += "\r\n--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"Image\"; filename=\"image.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n";
    // A missing image still yields the file part, with an empty body.
    body += param.imageData.value_or("");
    // The closing delimiter carries the trailing "--".
    body += "\r\n--" + std::string(kBoundary) + "--\r\n";
    return body;
}

NetHttpRequest LiveViewUploadRequest::createNetHttpRequest(const LiveViewUploadRquestParam& param) const
{
    NetHttpRequest request;
    request.url = param.url;
    request.method = NetHttpRequest::POST;
    request.requestDataType = NetHttpRequest::Multipart;
    request.responseDataType = 0;
    request.multipartformBoundary = kBoundary;
    request.bodyData = makeLiveViewBodyData(param);
    return request;
}

bool LiveViewUploadRequest::sendUploadWebQuery(const LiveViewUploadRquestParam& param)
{
    // Kept for liveViewDownloadCheck, which compares against this image data.
    _live_view_request_param = param;
    const NetHttpRequest request = createNetHttpRequest(param);
    // Stays true when runWebQuery gives no answer, and is cleared as soon as any answer arrives.
    isTimeout_ = true;
    // The manager and request are captured by value, so the query works on its own copies rather
    // than this object's members.
    const NetHttpManager manager = _net_http_manager;
    std::optional<NetHttpResponse> answer = curalis::web::runWebQuery(
        [manager, request](const std::atomic<bool>& abandoned) {
            return manager.requestHttpForMultipart(request, &abandoned);
        },
        "Upload");
    if (!answer)
        return false;
    isTimeout_ = false;
    // On success only the result text is updated; on failure only the error code and message are.
    // Fields from earlier calls are not cleared.
    if (answer->result) {
        _result_str = std::move(answer->resultString);
        return true;
    }
    _error_code = answer->errorCode;
    _error_msg = answer->errorMessage;
    return false;
}

std::optional<std::string> LiveViewUploadRequest::liveViewDownloadWebQuery(const std::optional<std::string>& url) const
{
    return curalis::web::synchronousDownload(url, {.largestBody = kLargestImage}).bytes;
}

std::int64_t LiveViewUploadRequest::liveViewDownloadCheck(const std::optional<std::string>& bytes)
{
    // The cases are checked in order, and a missing upload image counts as length 0. E.g. a
    // 300-byte upload gives kSameLength for a 300-byte download and kOtherLength for 301, while an
    // empty download is always kEmptyImage.
    if (!bytes)
        liveViewUploadError_ = kNoImage;
    else if (bytes->empty())
        liveViewUploadError_ = kEmptyImage;
    else if (bytes->size() == _live_view_request_param.imageData.value_or("").size())
        liveViewUploadError_ = kSameLength;
    else
        liveViewUploadError_ = kOtherLength;
    return liveViewUploadError_;
}
