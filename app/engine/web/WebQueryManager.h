// The front of the login and upload queries of one module manager: builds
// each query's record, runs it, and keeps the outcome the checks read (the
// time-out flag of the last query, the error of the last failed one, the
// download comparison of the last failed upload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/LiveViewUploadRequest.h"
#include "web/LiveViewUploadResponse.h"
#include "web/LoginRequest.h"
#include "web/LoginResponse.h"

class WebQueryManager {
public:
    // The largest test image (Resources/kldreset.jpg) the upload reads: the
    // shipped one has a few hundred bytes, and the download comparison takes
    // back no longer image.
    static constexpr std::size_t kMaxTestImageSize = LiveViewUploadRequest::kLargestImage;

    WebQueryManager() = default;
    explicit WebQueryManager(const NetHttpManager& manager) : _login_web_query(manager), _upload_webQuery(manager) {}

    bool sendLoginWebQuery(const std::optional<std::string>& host, const std::optional<std::string>& port,
                           const std::string& subUrl);
    // The last successful login answer, parsed; none when it is incomplete.
    std::optional<LoginResponseParam> getLoginQueryResponseData() const;

    // After a failed upload, liveViewUploadError holds the download comparison.
    bool sendLiveViewUploadWebQuery(const std::optional<std::string>& host, const std::optional<std::string>& port,
                                    const std::string& subUrl);
    std::optional<LiveViewUploadResponseParam> getLiveViewUploadQueryResponseString() const;

    bool isTimeout() const { return isTimeout_; }
    const std::optional<std::string>& errorCode() const { return errorCode_; }
    const std::optional<std::string>& errorMsg() const { return errorMsg_; }
    std::int64_t liveViewUploadError() const { return liveViewUploadError_; }

private:
    LoginRequest _login_web_query;
    LiveViewUploadRequest _upload_webQuery;
    bool isTimeout_ = false;
    std::optional<std::string> errorCode_;
    std::optional<std::string> errorMsg_;
    std::int64_t liveViewUploadError_ = 0;
};
