// The upload query of the Upload check: the test image in a hand-built
// multipart body, posted to the live-view image service and awaited at most
// 10 s; and the download comparison that explains a failed upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/NetHttpManager.h"
#include "web/LoginRequest.h"

struct LiveViewUploadRquestParam {
    std::optional<std::string> url;
    std::string guid = kDiagnosticClientGuid;
    std::string imagePath = "agents";
    std::int64_t imageWidth = 242;
    std::int64_t imageHeight = 112;
    std::optional<std::string> imageData;  // none when the image is missing
};

class LiveViewUploadRequest {
public:
    // The boundary of the upload body.
    static constexpr const char* kBoundary = "---------------------------7d13a23b368";
    // The longest image the download comparison fetches: the test image is
    // a few hundred bytes, so a longer one can only differ from it.
    static constexpr std::size_t kLargestImage = 1024 * 1024;

    // What liveViewDownloadCheck finds.
    enum DownloadCheck : std::int64_t { kSameLength = 0, kNoImage = 2, kEmptyImage = 3, kOtherLength = 4 };

    LiveViewUploadRequest() = default;
    explicit LiveViewUploadRequest(NetHttpManager manager) : _net_http_manager(std::move(manager)) {}

    // True when an answer of any HTTP status arrived within the wait.
    bool sendUploadWebQuery(const LiveViewUploadRquestParam& param);
    NetHttpRequest createNetHttpRequest(const LiveViewUploadRquestParam& param) const;
    static std::string makeLiveViewBodyData(const LiveViewUploadRquestParam& param);

    // One GET with a 5 s time-out; the image only from a 200 answer with a
    // body of at most kLargestImage bytes.
    std::optional<std::string> liveViewDownloadWebQuery(const std::optional<std::string>& url) const;
    // Compares a downloaded image with the last uploaded one and keeps the
    // outcome in liveViewUploadError.
    std::int64_t liveViewDownloadCheck(const std::optional<std::string>& bytes);

    const std::optional<std::string>& getErrorCode() const { return _error_code; }
    const std::optional<std::string>& getErrorMessage() const { return _error_msg; }
    const std::optional<std::string>& getResultString() const { return _result_str; }
    bool isTimeout() const { return isTimeout_; }
    std::int64_t liveViewUploadError() const { return liveViewUploadError_; }

private:
    std::optional<std::string> _error_code;
    std::optional<std::string> _error_msg;
    std::optional<std::string> _result_str;
    NetHttpManager _net_http_manager;
    LiveViewUploadRquestParam _live_view_request_param;
    bool isTimeout_ = false;
    std::int64_t liveViewUploadError_ = 0;
};
