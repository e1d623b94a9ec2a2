/*
 * Collects application errors and posts each one as a multipart form to the collector's
 * /collector/el endpoint with curl. Errors raised before a server address is configured are
 * stored; once setConfigure supplies an address, they are joined into a single report. Later
 * errors become the last error and are queued at once. Every send runs as a job on sendQueue_, and
 * sendError copies configuration, settings, client info and detail JSON under mutex_ before doing
 * its file and network work without the lock. mutex_ guards all shared fields, so setters and
 * getters can run while sends are in flight.
 */
#include "ZKErrorManager.h"

#include "Executors.h"
#include "LocalFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <future>
#include <iterator>
#include <random>
#include <system_error>

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The host part of a URL as curl parses it; none when it does not parse.
std::optional<std::string> hostOf(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> host;
    char* part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return host;
}

// Milliseconds since 1970-01-01 00:00 UTC, rounded to a whole number.
std::string timestampText(std::chrono::system_clock::time_point time) {
    // Goes through microseconds so the division keeps fractional milliseconds for %.0f to round:
    // 1234567 µs is 1234.567 ms, written "1235".
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count()) /
        1000.0;
    char text[64];
    std::snprintf(text, sizeof text, "%0.0f", ms);
    return text;
}

// Appends one text/plain form part; the value is written raw between its part header and the next
// boundary line.
void appendTextPart(std::string& body, const std::string& boundary, const char* name, const std::string& value) {
    body += "--" + boundary + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"") + name + "\"\r\nContent-Type: text/plain\r\n\r\n";
    body += value;
    body += "\r\n";
}

// Claims every byte so curl does not abort the transfer, while the response body itself is
// dropped.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

void initCurlOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so it runs exactly once however many managers are
    // built.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ZKErrorManager& ZKErrorManager::sharedInstance() {
    static ZKErrorManager manager;
    return manager;
}

ZKErrorManager& ZKErrorManager::initializeWithConfigure(const ZKErrorManagerConfigure& configure) {
    ZKErrorManager& manager = sharedInstance();
    manager.setConfigure(configure);
    return manager;
}

ZKErrorManager::ZKErrorManager() : ZKErrorManager(CollectorSettings{}) {}

ZKErrorManager::ZKErrorManager(CollectorSettings settings)
    : settings_(std::move(settings)),
      sendQueue_(std::make_unique<curalis::platform::SerialExecutor>("com.talmoro.zkerror")) {
    initCurlOnce();
}

ZKErrorManager::~ZKErrorManager() {
    // The queue's destructor runs what is queued; the jobs use this object.
    sendQueue_.reset();
}

// Unknown engine codes, including negative ones, map to "UNKNOWN".
std::string ZKErrorManager::getRemoteEngineTypeString(std::int64_t engineType) {
    switch (engineType) {
    case 0: return "SCAP";
    case 1: return "XENC";
    case 2: return "RTC";
    case 3: return "QX";
    default: return "UNKNOWN";
    }
}

bool ZKErrorManager::hostIsUnder(const std::string& url, const std::string& domain) {
    if (domain.empty()) return false;
    const auto host = hostOf(url);
    if (!host) return false;
    const std::string suffix = "." + lowerCase(domain);
    const std::string h = lowerCase(*host);
    // Needs a strict subdomain: with domain "x.y", host "a.x.y" matches but "x.y" and "ax.y" do
    // not, the length test ruling out the first and the leading dot the second. Both sides are
    // lower-cased, so case is ignored; an empty domain or an unparseable URL never matches.
    return h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void ZKErrorManager::setConfigure(const ZKErrorManagerConfigure& configure) {
    bool sendStored;
    {
        std::lock_guard lock(mutex_);
        const std::string disposable = configure_.disposablePackagePath;
        configure_ = configure;
        configure_.disposablePackagePath = disposable;  // set only through its own setter
        // The product domain is tested first, so an address under both domains counts as "ASP".
        if (hostIsUnder(configure_.serverAddress, settings_.productDomain))
            environmentName_ = "ASP";
        else if (hostIsUnder(configure_.serverAddress, settings_.testDomain))
            environmentName_ = "SOLUTION_TEST";
        else
            environmentName_ = "SOLUTION";
        errorDetail_ = &ZKErrorDetail::sharedInstance();
        // The client info embeds environmentName_, so it is rebuilt only after the name is set.
        setDefaultClientInfoLocked();
        sendStored = !storedErrors_.empty();
    }
    // integratedErrorUpload takes mutex_ itself, so it is called only after the lock above is
    // released.
    if (sendStored) integratedErrorUpload();
}

void ZKErrorManager::setDefaultClientInfo() {
    std::lock_guard lock(mutex_);
    setDefaultClientInfoLocked();
}

void ZKErrorManager::setDefaultClientInfoLocked() {
    // Any product type other than 1 is labelled Pindrel here, though sendError attaches a detail
    // JSON only for 0 or 1.
    const bool farvela = configure_.productType == 1;
    ZKErrorClientInfo info;
    info.clientType = "Application";
    info.productName = farvela ? "Farvela" : "Pindrel";
    info.productType = (farvela ? "Farvela - PC - " : "Pindrel - PC - ") + environmentName_;
    info.appType = configure_.appType;
    info.appVersion = configure_.appVersion;
    info.osCode = configure_.osType;
    info.osVersion = configure_.osVersion;
    info.osName = configure_.osName;
    info.engineCode = getRemoteEngineTypeString(configure_.engineType);
    info.engineVersion = "";
    info.deviceModel = configure_.deviceModel;
    info.deviceId = "";
    clientInfo_ = std::move(info);
}

void ZKErrorManager::setGlobalAllowSend(bool allow) {
    std::lock_guard lock(mutex_);
    allowSend_ = allow;
}

void ZKErrorManager::setGuid(const std::string& guid) {
    std::lock_guard lock(mutex_);
    guid_ = guid;
}

void ZKErrorManager::setDisposablePackagePath(const std::string& path) {
    std::lock_guard lock(mutex_);
    configure_.disposablePackagePath = path;
}

void ZKErrorManager::setCollectorSettings(const CollectorSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

void ZKErrorManager::setErrorCode(const std::string& code, const std::string& message, std::any error, bool send,
                                  bool withLog) {
    // The time is taken before locking, so it marks when the error was raised, not when it was
    // queued.
    ZKError record{code, message, std::move(error), std::chrono::system_clock::now()};
    std::unique_lock lock(mutex_);
    // Without a server address the error is only stored and does not become the last error;
    // setConfigure later sends all stored errors together.
    if (configure_.serverAddress.empty()) {
        storedErrors_.push_back(std::move(record));
        return;
    }
    lastError_ = record;
    // Unlocked before posting, since the queued send locks mutex_ again.
    lock.unlock();
    queueSend(std::move(record), withLog);
}

std::optional<ZKError> ZKErrorManager::getLastError() {
    std::lock_guard lock(mutex_);
    // Reading clears it, so a second call without a new error returns none.
    std::optional<ZKError> last = std::move(lastError_);
    lastError_.reset();
    return last;
}

void ZKErrorManager::integratedErrorUpload() {
    std::vector<ZKError> stored;
    {
        std::lock_guard lock(mutex_);
        stored.swap(storedErrors_);
    }
    std::string message;
    // Each stored error is appended in order as "[code, message]", e.g. "[E1, a][E2, b]"; their
    // own times and error data are dropped.
    for (const auto& e : stored) message += "[" + e.errorCode + ", " + e.errorMessage + "]";
    queueSend(ZKError{kJoinedErrorCode, message, {}, std::chrono::system_clock::now()}, false);
}

void ZKErrorManager::queueSend(ZKError error, bool withLog) {
    // The record is moved into the job, and whether it is actually sent is decided only when the
    // job runs.
    sendQueue_->post([this, error = std::move(error), withLog] { sendError(error, withLog); });
}

void ZKErrorManager::waitForQueuedSends() {
    // A promise rather than a semaphore on this stack: its shared state stays
    // alive until both sides are done with it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    sendQueue_->post([done] { done->set_value(); });
    // Returns once the marker job has run; with jobs run in posting order, every send queued
    // before it has finished by then.
    finished.wait();
}

std::string ZKErrorManager::generateBoundaryString() {
    std::random_device random;
    std::array<std::uint8_t, 16> uuid{};
    // Four 32-bit draws fill the 16 bytes, the low byte of each word first.
    for (std::size_t i = 0; i < uuid.size(); i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4; ++k) uuid[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 36 characters of hex digits and dashes plus the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0], uuid[1],
                  uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return std::string("Boundary-") + text;
}

bool ZKErrorManager::sendError(const ZKError& error, bool withLog) {
    // Everything the report needs, taken under the lock at once.
    ZKErrorManagerConfigure configure;
    CollectorSettings settings;
    std::optional<ZKErrorClientInfo> clientInfo;
    std::string detailJson;
    std::string correlationId;
    {
        std::lock_guard lock(mutex_);
        // Returns false with nothing sent unless sending is allowed, client info and detail exist,
        // and the server host lies under the product domain, so the "SOLUTION_TEST" and "SOLUTION"
        // environments never send.
        if (!allowSend_ || !clientInfo_ || !errorDetail_ ||
            !hostIsUnder(configure_.serverAddress, settings_.productDomain))
            return false;
        configure = configure_;
        settings = settings_;
        clientInfo = clientInfo_;
        // Any other product type leaves the errorDetail part empty.
        if (configure.productType == 1) detailJson = errorDetail_->getFVErrorDetailJsonData();
        else if (configure.productType == 0) detailJson = errorDetail_->getPDErrorDetailJsonData();
        correlationId = guid_.value_or("");
    }

    // A disposable package takes precedence over the log package.
    const bool disposable = !configure.disposablePackagePath.empty();
    const std::string packagePath = disposable ? configure.disposablePackagePath : configure.logPackagePath;
    std::optional<std::string> package;
    std::error_code ec;
    // Without withLog no file is read, so nothing is attached and nothing is deleted afterwards.
    if (withLog && !packagePath.empty()) {
        // Only a regular file within the limit is attached; anything else at
        // the path (a folder, a pipe) counts as no package and stays.
        auto file = curalis::platform::readRegularFile(packagePath, kMaxAttachedPackageSize);
        if (file.ok()) package = std::move(file.data);
    }

    const std::string boundary = generateBoundaryString();
    std::string body;
    // The file part comes first; its filename is only the last path component.
    if (package) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                std::filesystem::path(packagePath).filename().string() + "\"\r\n";
        body += "Content-Type: application/x-zip-compressed\r\n\r\n";
        body += *package;
        body += "\r\n";
    }
    appendTextPart(body, boundary, "errorCode", error.errorCode);
    appendTextPart(body, boundary, "errorMessage", error.errorMessage);
    appendTextPart(body, boundary, "timestamp", timestampText(error.errorTime));
    appendTextPart(body, boundary, "correlationId", correlationId);
    appendTextPart(body, boundary, "errorDetail", detailJson);
    body += "--" + boundary + "--\r\n";

    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
    headers = curl_slist_append(headers, ("X-Client-Info: " + clientInfo->getJsonString()).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    const std::string url = configure.serverAddress + "/collector/el";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Refuses any scheme other than HTTP or HTTPS in the configured address.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Keeps curl from using signals for timeouts, which is needed when it runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status stays 0 when the transfer itself failed, so delivered below is false.
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Only a 2xx answer counts; redirects and error answers leave the package in place.
    const bool delivered = rc == CURLE_OK && status >= 200 && status < 300;
    if (delivered && package) {
        // The collector has the package now; a failed upload keeps it.
        std::filesystem::remove(packagePath, ec);
        // The disposable path is cleared only if it still names the file just sent; a newer path
        // set during the upload is kept.
        if (disposable) {
            std::lock_guard lock(mutex_);
            if (configure_.disposablePackagePath == packagePath) configure_.disposablePackagePath.clear();
        }
    }
    return delivered;
}

ZKErrorManagerConfigure ZKErrorManager::configure() const {
    std::lock_guard lock(mutex_);
    return configure_;
}

std::optional<ZKErrorClientInfo> ZKErrorManager::clientInfo() const {
    std::lock_guard lock(mutex_);
    return clientInfo_;
}

std::string ZKErrorManager::environmentName() const {
    std::lock_guard lock(mutex_);
    return environmentName_;
}

std::size_t ZKErrorManager::storedErrorCount() const {
    std::lock_guard lock(mutex_);
    return storedErrors_.size();
}
