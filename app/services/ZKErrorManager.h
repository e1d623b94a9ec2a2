// The error reporter: records application errors and uploads each one to
// the error collector as a multipart POST to "/collector/el", optionally
// with the log package. Errors recorded before a collector address is known
// are kept and sent together, after the next configuration, as one error
// "59991". A global switch allows or blocks every upload (the application
// keeps it off).
#pragma once

#include "ZKError.h"
#include "ZKErrorClientInfo.h"
#include "ZKErrorDetail.h"
#include "ZKErrorManagerConfigure.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace curalis::platform {
class SerialExecutor;
}

class ZKErrorManager {
public:
    // Where and how reports travel. The domains decide which collectors may
    // receive reports and which environment name the client info carries.
    struct CollectorSettings {
        // A collector host must end with "." followed by this domain.
        std::string productDomain = "farvela.com";
        // Hosts under this domain are the maker's test environment.
        std::string testDomain = "test.talmoro.com";
        // PEM file of the CAs to trust; empty: the system's store.
        std::string caFile;
        std::chrono::milliseconds connectTimeout{10'000};
        std::chrono::milliseconds totalTimeout{60'000};
    };

    static constexpr const char* kJoinedErrorCode = "59991";
    // The largest log package attached to a report. The package is held in
    // memory twice while the request is built (the file and the body); a
    // larger one is left out of the report and stays where it is.
    static constexpr std::size_t kMaxAttachedPackageSize = 64u << 20;

    // The process-wide manager, created on first use with sending off.
    static ZKErrorManager& sharedInstance();
    // The shared manager after setConfigure.
    static ZKErrorManager& initializeWithConfigure(const ZKErrorManagerConfigure& configure);

    // A separate manager with its own send queue (the shared one is one of these).
    ZKErrorManager();
    explicit ZKErrorManager(CollectorSettings settings);
    ~ZKErrorManager();  // runs the sends still queued, then returns
    ZKErrorManager(const ZKErrorManager&) = delete;
    ZKErrorManager& operator=(const ZKErrorManager&) = delete;

    // Copies the record (all but disposablePackagePath), derives the
    // environment name, takes the shared error detail, rebuilds the client
    // information and, when errors are stored, sends them joined.
    void setConfigure(const ZKErrorManagerConfigure& configure);
    void setGlobalAllowSend(bool allow);
    void setGuid(const std::string& guid);
    void setDisposablePackagePath(const std::string& path);
    void setCollectorSettings(const CollectorSettings& settings);

    // Records an error. With a collector address it becomes the last error
    // and a send is queued; without one it is stored for the joined upload.
    // The send flag does not change what happens.
    void setErrorCode(const std::string& code, const std::string& message, std::any error, bool send,
                      bool withLog = false);
    // A copy of the last error, which is then cleared.
    std::optional<ZKError> getLastError();

    // Builds and sends one report on the calling thread. True only when the
    // collector answered with a 2xx status. Refused (false, nothing sent)
    // unless the collector host is under the product domain, sending is
    // allowed and the manager has been configured. The attached package is
    // deleted only after a 2xx answer.
    bool sendError(const ZKError& error, bool withLog);
    // Queues the stored errors as one error "59991" whose message is
    // "[code, message]" per error, in order.
    void integratedErrorUpload();

    // "Boundary-" followed by a new random UUID in upper case.
    static std::string generateBoundaryString();
    // 0 "SCAP", 1 "XENC", 2 "RTC", 3 "QX", anything else "UNKNOWN".
    static std::string getRemoteEngineTypeString(std::int64_t engineType);
    void setDefaultClientInfo();

    // Waits until every send queued so far has run.
    void waitForQueuedSends();

    // Read-only views for callers and tests.
    ZKErrorManagerConfigure configure() const;
    std::optional<ZKErrorClientInfo> clientInfo() const;
    std::string environmentName() const;
    std::size_t storedErrorCount() const;

private:
    void queueSend(ZKError error, bool withLog);
    void setDefaultClientInfoLocked();
    // True when the URL's host is "<something>.<domain>" (case-insensitive).
    static bool hostIsUnder(const std::string& url, const std::string& domain);

    mutable std::mutex mutex_;
    CollectorSettings settings_;
    ZKErrorManagerConfigure configure_;
    std::optional<ZKError> lastError_ = ZKError{};
    std::optional<ZKErrorClientInfo> clientInfo_;
    ZKErrorDetail* errorDetail_ = nullptr;
    std::optional<std::string> guid_;
    std::string environmentName_;
    bool allowSend_ = false;
    std::vector<ZKError> storedErrors_;
    std::unique_ptr<curalis::platform::SerialExecutor> sendQueue_;
};
