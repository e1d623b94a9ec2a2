/*
 * Builds HTTP requests and runs them through libcurl. requestHttp, requestPlainGet and
 * requestHttpForMultipart each fill a Prepared record (URL, method, body, header fields) and pass
 * it with its Limits to perform. perform picks the proxy, sets the curl options and runs the
 * transfer with SIGPIPE blocked. During the transfer, callbacks sharing one Transfer record watch
 * for idle time, body size and abandonment. perform then turns the outcome into a NetHttpResponse,
 * parsing JSON or flattening XML as responseDataType asks. combineUrl builds a server URL from a
 * host and port, and defaultConnection runs a version check on a detached thread.
 */
#include "http/NetHttpManager.h"

#include "LocalFile.h"
#include "Nesting.h"
#include "Settings.h"

#include "http/URLEncoding.h"
#include "proxy/ProxyForUrl.h"
#include "proxy/auth/ProxyAuth.h"
#include "TextUtil.h"
#include "XMLParser.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The largest local file a multipart request sends: it is held in memory
// whole, as part of the request body.
constexpr std::size_t kMaxUploadFileSize = 64u << 20;

// curl_global_init is not thread-safe, so call_once runs it exactly once, before perform's first
// curl_easy_init.
void curlGlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header fields in order, names compared without case. set replaces, add
// appends to an existing field with a comma, as the platform's request does.
class HeaderFields {
public:
    // The first field whose name matches without case is replaced; only a new name adds a field,
    // so field order is the order of first appearance.
    void set(const std::string& name, const std::string& value)
    {
        if (auto* f = find(name))
            f->second = value;
        else
            fields_.emplace_back(name, value);
    }
    // Example: a caller header "content-type: text/plain" followed by add("Content-Type",
    // "application/json") leaves one field, "content-type: text/plain,application/json".
    void add(const std::string& name, const std::string& value)
    {
        if (auto* f = find(name))
            f->second += "," + value;
        else
            fields_.emplace_back(name, value);
    }
    // Each field becomes one "Name: value" line; the caller owns the list and frees it with
    // curl_slist_free_all, as perform does after the transfer.
    curl_slist* toList() const
    {
        curl_slist* list = nullptr;
        for (const auto& [k, v] : fields_)
            list = curl_slist_append(list, (k + ": " + v).c_str());
        // No "Expect: 100-continue" round trip before a body, and no Accept
        // of curl's own when the request names none.
        list = curl_slist_append(list, "Expect:");
        // find is non-const, but here it only reads, so the cast changes nothing.
        if (!const_cast<HeaderFields*>(this)->find("Accept"))
            list = curl_slist_append(list, "Accept:");
        return list;
    }

private:
    // Linear search returning the first match by strcasecmp, or null.
    std::pair<std::string, std::string>* find(const std::string& name)
    {
        for (auto& f : fields_)
            if (strcasecmp(f.first.c_str(), name.c_str()) == 0)
                return &f;
        return nullptr;
    }
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The plain text form of a parameter value: texts as they are, Booleans
// as 1 and 0, numbers in decimal.
std::string plainText(const nlohmann::ordered_json& v)
{
    // Examples: true gives "1", 3.5 gives "3.5", and an array or object gives its JSON text
    // through dump.
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "1" : "0";
    if (v.is_null())
        return "<null>";
    return v.dump();
}

// key=value pairs joined with "&"; texts URL-encoded, list elements joined
// with ",", keys as they are.
std::string buildQuery(const nlohmann::ordered_json& params)
{
    // Example: {"page":2,"ids":[3,4],"on":false} gives "page=2&ids=3,4&on=0", with members in
    // insertion order because the JSON is ordered.
    std::string query;
    bool first = true;
    for (const auto& [key, value] : params.items()) {
        if (!first)
            query += "&";
        first = false;
        if (value.is_array()) {
            std::string joined;
            for (const auto& element : value) {
                joined += element.is_string() ? URLEncode(element.get<std::string>()) : plainText(element);
                joined += ",";
            }
            // Drops the trailing comma; an empty array leaves "key=" with no value.
            if (!joined.empty())
                joined.pop_back();
            query += key + "=" + joined;
        } else if (value.is_string()) {
            query += key + "=" + URLEncode(value.get<std::string>());
        } else {
            query += key + "=" + plainText(value);
        }
    }
    return query;
}

// An absent text gives an empty object. Each flattened entry becomes one member: a single text as
// a string, anything else as its Leaves value.
nlohmann::json flattenedXml(const std::optional<std::string>& text)
{
    nlohmann::json table = nlohmann::json::object();
    if (!text)
        return table;
    auto parser = XMLParser::initWithXMLString(*text);
    parser.loadXmlWithParent(std::nullopt);
    for (const auto& [key, value] : parser.getAllData()) {
        if (const auto* leaf = std::get_if<std::string>(&value))
            table[key] = *leaf;
        else
            table[key] = std::get<XMLFlattener::Leaves>(value);
    }
    return table;
}

// The state the three libcurl callbacks share through their user pointer; it lives on perform's
// stack for the whole curl_easy_perform call.
struct Transfer {
    std::string body;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0, lastUp = 0;
    std::chrono::milliseconds idle{15000};
    bool idleExpired = false;
    std::size_t largestBody = 0;
    bool tooLarge = false;
    const std::atomic<bool>* abandoned = nullptr;
    bool cancelled = false;
};

// The TLS library writes to the socket with plain write(): a peer that
// closes while we send would raise SIGPIPE and end the process. While a
// transfer runs, SIGPIPE is blocked on its thread and one it raised is
// taken afterwards, so the exchange just fails.
class SigpipeBlocked {
public:
    // Notes whether SIGPIPE was already pending before blocking it, so the destructor consumes
    // only a signal this transfer raised.
    SigpipeBlocked()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlocked()
    {
        sigset_t pending;
        sigpending(&pending);
        // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting. The old mask
        // is restored only afterwards; restoring it first would deliver the signal.
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool wasPending_ = false;
};

// Keeps the body up to its limit; one byte more ends the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* user)
{
    // Returning fewer bytes than offered makes libcurl abort with a write error, and tooLarge
    // tells perform why. Example: limit 100, 90 held, chunk of 20: 20 > 10, so it stops. The
    // subtraction cannot wrap, because the body never passes the limit.
    auto* t = static_cast<Transfer*>(user);
    if (size * n > t->largestBody - t->body.size()) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, size * n);
    t->lastActivity = Clock::now();
    return size * n;
}

// A line of the answer's head: a server that answers and then pauses
// before its body has not been silent.
size_t noteHeadLine(char*, size_t size, size_t n, void* user)
{
    // Returning the full size keeps the transfer going; any other value would abort it.
    static_cast<Transfer*>(user)->lastActivity = Clock::now();
    return size * n;
}

// Aborts the transfer when its caller has abandoned it, or when no byte has
// moved for the idle time. libcurl calls it at least once a second.
int watchIdle(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    // A nonzero return aborts the transfer. Abandonment is checked first so that it is reported as
    // a cancel rather than a timeout.
    auto* t = static_cast<Transfer*>(user);
    if (t->abandoned && t->abandoned->load()) {
        t->cancelled = true;
        return 1;
    }
    // Any change in the byte counts resets the idle clock. Only with a 15000 ms idle time and 15 s
    // without movement does the transfer end.
    if (dlnow != t->lastDown || ulnow != t->lastUp) {
        t->lastDown = dlnow;
        t->lastUp = ulnow;
        t->lastActivity = Clock::now();
        return 0;
    }
    if (Clock::now() - t->lastActivity >= t->idle) {
        t->idleExpired = true;
        return 1;
    }
    return 0;
}

// Makes 16 random bytes into an uppercase version-4 UUID of 36 characters. Dashes go before bytes
// 4, 6, 8 and 10, giving groups of 8-4-4-4-12 hex digits. It throws when OpenSSL gives no random
// bytes.
std::string upperUuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        throw std::runtime_error("no random bytes");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

// Every call in this file passes false, so Multipart maps to "text/html" there, as does any
// unlisted type.
const char* contentTypeOf(std::int64_t requestDataType, bool multipartAllowed)
{
    switch (requestDataType) {
    case NetHttpRequest::Form: return "application/x-www-form-urlencoded";
    case NetHttpRequest::JSON:
    case NetHttpRequest::JSONText: return "application/json";
    default: return multipartAllowed && requestDataType == NetHttpRequest::Multipart ? nullptr : "text/html";
    }
}

const char* acceptOf(std::int64_t responseDataType)
{
    switch (responseDataType) {
    case NetHttpRequest::JSONAnswer: return "application/json";
    case NetHttpRequest::XML: return "application/xml";
    default: return "text/html";
    }
}

}  // namespace

// The request as perform sends it, after the request-type rules have been applied.
struct NetHttpManager::Prepared {
    std::string url;
    std::optional<std::string> method;  // none: the transport's default (GET)
    std::optional<std::string> body;
    HeaderFields headers;
    bool plain = false;  // a download: the answer is wanted as bytes
};

// A function-local static is initialized once, thread-safely, on first use, so the settings are
// read then and later changes are not seen.
NetHttpManager::Options& NetHttpManager::defaultOptions()
{
    // A CA file named in the settings replaces the system store: a
    // stand-in installation whose services carry a private CA is trusted
    // that way, never by switching verification off.
    static Options options = [] {
        Options o;
        o.caFile = curalis::platform::Settings::shared().string("trustedCaFile").value_or("");
        return o;
    }();
    return options;
}

// Failures made here carry result false and leave the status code at its default.
NetHttpResponse NetHttpManager::returnLocalError(const std::string& code, const std::string& message)
{
    NetHttpResponse r;
    r.result = false;
    r.errorCode = code;
    r.errorMessage = message;
    return r;
}

std::string NetHttpManager::generateBoundaryString()
{
    return "Boundary-" + upperUuid();
}

// A request without a URL fails at once with kTransportFailed, before any proxy lookup or network
// use.
NetHttpResponse NetHttpManager::requestHttp(const NetHttpRequest& request, const std::atomic<bool>* abandoned) const
{
    if (!request.url)
        return returnLocalError(NetHttpResponse::kTransportFailed, "unsupported URL");
    Prepared p;
    p.url = *request.url;
    for (const auto& [k, v] : request.httpHeaders)
        p.headers.set(k, v);
    p.headers.add("Content-Type", contentTypeOf(request.requestDataType, false));
    p.headers.add("Accept", acceptOf(request.responseDataType));

    const auto& params = request.requestParameters;
    // Methods other than GET, DELETE and POST leave method unset, so perform sends them as GET
    // with no body.
    switch (request.method) {
    case NetHttpRequest::GET:
    case NetHttpRequest::DELETE:
        p.method = request.method == NetHttpRequest::GET ? "GET" : "DELETE";
        if (params) {
            std::string query = buildQuery(*params);
            if (!query.empty())
                p.url += "?" + query;
        }
        break;
    case NetHttpRequest::POST:
        p.method = "POST";
        // A request data type of 0 is treated as a form. Example: {"a":1,"b":"x"} gives "a=1&b=x".
        if (request.requestDataType == 0 || request.requestDataType == NetHttpRequest::Form) {
            if (params) {
                // Form values travel as they are, without percent-encoding.
                std::string form;
                for (const auto& [key, value] : params->items())
                    form += (form.empty() ? "" : "&") + key + "=" + plainText(value);
                p.body = form;
            }
        } else if (request.requestDataType == NetHttpRequest::JSON) {
            if (params) {
                // dump indents by two spaces and throws on a text that is not valid UTF-8, which
                // becomes kJsonNotWritten. The body is then printed to standard output.
                try {
                    p.body = params->dump(2);
                } catch (const nlohmann::json::exception& e) {
                    return returnLocalError(NetHttpResponse::kJsonNotWritten, e.what());
                }
                std::printf("json data : %s\n", p.body->c_str());
            }
        } else if (request.requestDataType == NetHttpRequest::JSONText) {
            // The direct text is sent as it stands; an absent or empty one sends a POST with no
            // body.
            if (request.requestDirectParameters && !request.requestDirectParameters->empty())
                p.body = *request.requestDirectParameters;
        }
        break;
    default:
        break;
    }
    // The limits are the idle time, the largest answer and the abandon flag, in that order.
    return perform(request, p, {options_.idleTimeout, options_.largestAnswer, abandoned});
}

// No request header fields are added, and plain stops perform from printing "UnSupport Type" for
// the Unparsed answer. The caller chooses the size limit.
NetHttpResponse NetHttpManager::requestPlainGet(const std::string& url, std::size_t largestBody,
                                                const std::atomic<bool>* abandoned) const
{
    NetHttpRequest request;
    request.url = url;
    request.responseDataType = NetHttpRequest::Unparsed;
    Prepared p;
    p.url = url;
    p.method = "GET";
    p.plain = true;
    return perform(request, p, {options_.idleTimeout, largestBody, abandoned});
}

NetHttpResponse NetHttpManager::requestHttpForMultipart(const NetHttpRequest& request,
                                                        const std::atomic<bool>* abandoned) const
{
    if (!request.url)
        return returnLocalError(NetHttpResponse::kTransportFailed, "unsupported URL");
    Prepared p;
    p.url = *request.url;
    p.method = "POST";
    for (const auto& [k, v] : request.httpHeaders)
        p.headers.set(k, v);
    if (request.requestDataType == NetHttpRequest::Multipart)
        p.headers.add("Content-Type",
                      "multipart/form-data; boundary=" + request.multipartformBoundary.value_or(""));
    else
        p.headers.add("Content-Type", contentTypeOf(request.requestDataType, false));
    // With response type 0 no Accept field is added, so toList adds an empty "Accept:" and curl
    // sends none.
    if (request.responseDataType != 0)
        p.headers.add("Accept", acceptOf(request.responseDataType));

    // The Host field names the port too when it is not the scheme's default,
    // as HTTP requires.
    CURLU* u = curl_url();
    // The URL is parsed up front; a text curl rejects fails here with the same "unsupported URL"
    // error as a missing one.
    if (curl_url_set(u, CURLUPART_URL, p.url.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(u);
        return returnLocalError(NetHttpResponse::kTransportFailed, "unsupported URL");
    }
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);  // only set when written in the URL
    std::string hostField = host ? host : "";
    if (port)
        hostField += std::string(":") + port;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    p.headers.add("Host", hostField);
    p.headers.add("Cache-Control", "no-cache");

    // The caller's boundary when it is set and not empty, otherwise a freshly generated
    // "Boundary-<UUID>".
    std::string boundary = request.multipartformBoundary && !request.multipartformBoundary->empty()
                               ? *request.multipartformBoundary
                               : generateBoundaryString();
    // Ready body data is sent as it stands, under the Content-Type chosen above.
    if (request.bodyData) {
        p.body = *request.bodyData;
    } else {
        // set replaces the Content-Type added above, so the header names the same boundary the
        // body uses.
        p.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
        std::string path = request.filePath.value_or("");
        // The last path component: "/tmp/a.log" gives "a.log", and a path without "/" is used
        // whole.
        std::string fileName = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
        std::string body = "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + request.fileParameterName.value_or("") + "\"; filename=\""
                + fileName + "\"\r\n";
        body += "Content-Type: " + request.fileMimeType.value_or("") + "\r\n\r\n";
        // Only a regular file within the limit; anything else sends no bytes.
        if (auto file = curalis::platform::readRegularFile(path, kMaxUploadFileSize); file.ok())
            body += file.data;
        body += "\r\n";
        if (request.requestParameters)
            for (const auto& [key, value] : request.requestParameters->items()) {
                body += "--" + boundary + "\r\n";
                body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
                body += plainText(value) + "\r\n";
            }
        body += "--" + boundary + "--\r\n";
        p.body = std::move(body);
    }
    // The length is taken from the final body, so it matches what perform sends.
    p.headers.add("Content-Length", std::to_string(p.body->size()));
    return perform(request, p, {options_.multipartIdleTimeout, options_.largestAnswer, abandoned});
}

NetHttpResponse NetHttpManager::perform(const NetHttpRequest& request, Prepared& p, const Limits& limits) const
{
    // The proxy is decided before the transfer's clocks start: fetching and
    // running an auto-configuration script, or asking the keyring, has waits
    // of its own and takes none of the transfer's time.
    std::string proxyUrl, proxyUser, proxyPassword;
    // A proxy set in the options takes precedence over the system settings, whose lookup may also
    // supply credentials.
    if (options_.proxy) {
        proxyUrl = *options_.proxy;
    } else if (auto choice = curalis::proxy::proxyForUrl(p.url, options_.systemProxySettings())) {
        proxyUrl = choice->url();
        if (choice->credentials) {
            proxyUser = choice->credentials->first;
            proxyPassword = choice->credentials->second;
            // The password has been copied out, so the copy inside the choice is wiped;
            // proxyPassword itself is wiped on every later exit.
            curalis::proxyauth::wipe(choice->credentials->second);
        }
    }

    curlGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        curalis::proxyauth::wipe(proxyPassword);
        return returnLocalError(NetHttpResponse::kTransportFailed, "no transfer handle");
    }
    Transfer t;
    t.idle = limits.idle;
    t.largestBody = limits.largestBody;
    t.abandoned = limits.abandoned;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = p.headers.toList();

    curl_easy_setopt(curl, CURLOPT_URL, p.url.c_str());
    // Only http and https are allowed, for the first request and for up to 10 redirects.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Set explicitly so curl's own reading of the environment never decides.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl.c_str());
    if (!proxyUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
        // The strongest scheme the proxy offers.
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    // Verification of the certificate chain and of the host name (2) is always on; only the CA
    // file can change.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    // Connecting may take no longer than the idle time.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.idle.count()));
    // However the bytes trickle in, the whole transfer ends after its idle
    // time plus what it may carry at the slowest line it is waited for.
    const std::uint64_t requestBytes = p.body ? p.body->size() : 0;
    const auto whole = wholeExchangeLimit(limits.idle, requestBytes + limits.largestBody);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    // An answer that announces a longer body is refused before its body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.largestBody));
    // Progress must be enabled, or libcurl never calls watchIdle.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchIdle);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, noteHeadLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (p.body) {
        // libcurl does not copy these bytes, so p.body must stay unchanged until curl_easy_perform
        // returns; it belongs to the caller's Prepared.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body->size()));
    }
    if (p.method && *p.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // With no body, a size of 0 sends an empty POST.
        if (!p.body)
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    } else if (p.method && *p.method == "DELETE") {
        // DELETE only changes the method name, so a body set above would still be sent.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code;
    {
        // The block limits SIGPIPE blocking to the transfer itself; the mask is restored as soon
        // as perform returns.
        SigpipeBlocked quiet;
        // Setup took time after Transfer was made, so the idle clock restarts here.
        t.lastActivity = std::chrono::steady_clock::now();  // libcurl's own clocks start in the call
        code = curl_easy_perform(curl);
    }
    long status = 0;
    // The status is read before cleanup frees the handle; it stays 0 when no answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curalis::proxyauth::wipe(proxyPassword);

    // A size overrun is reported before a cancel, and a cancel before a timeout, since an aborted
    // transfer can match more than one of these.
    if (code != CURLE_OK) {
        const bool tooLarge = t.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
        std::string message;
        if (tooLarge)
            message = "The answer is longer than " + std::to_string(limits.largestBody) + " bytes.";
        else if (t.cancelled)
            message = "The request was cancelled.";
        else if (t.idleExpired || code == CURLE_OPERATION_TIMEDOUT)  // idle, connect or deadline
            message = "The request timed out.";
        else
            message = errorText[0] ? errorText : curl_easy_strerror(code);
        NetHttpResponse error = returnLocalError(NetHttpResponse::kTransportFailed, message);
        error.bodyTooLarge = tooLarge;
        return error;
    }

    NetHttpResponse response;
    response.result = true;
    response.statusCode = status;
    // resultString is set only for valid UTF-8, while bodyData always receives the raw bytes.
    if (curalis::text::isValidUtf8(t.body))
        response.resultString = t.body;
    switch (request.responseDataType) {
    // A valid JSON text that is not an object, such as "[1]", is also kJsonNotParsed. The error
    // keeps the text and an empty object as its data.
    case NetHttpRequest::JSONAnswer: {
        auto parsed = curalis::platform::parseJson(t.body);
        if (parsed.is_discarded() || !parsed.is_object()) {
            auto error = returnLocalError(NetHttpResponse::kJsonNotParsed,
                                          parsed.is_discarded() ? "The answer is no valid JSON text."
                                                                : "The answer is no JSON object.");
            error.resultString = response.resultString;
            error.resultData = nlohmann::json::object();
            return error;
        }
        response.resultData = std::move(parsed);
        break;
    }
    // The flattened table is built from resultString, so an answer that is not valid UTF-8 gives
    // an empty object.
    case NetHttpRequest::XML:
        response.resultData = flattenedXml(response.resultString);
        break;
    case NetHttpRequest::Unparsed:
        if (!p.plain)
            std::printf("UnSupport Type\n");
        break;
    // Other types still succeed, with the raw body only.
    default:
        std::printf("Unknow Type\n");
        break;
    }
    response.bodyData = std::move(t.body);
    return response;
}

// Without a configured URL it prints "(null)" and sends nothing.
void NetHttpManager::defaultConnection() const
{
    if (options_.versionCheckUrl.empty()) {
        std::printf("response : (null)\n");
        return;
    }
    NetHttpRequest request;
    request.url = options_.versionCheckUrl + "/player/versionCheck";
    request.method = NetHttpRequest::POST;
    request.requestDataType = NetHttpRequest::JSON;
    request.responseDataType = NetHttpRequest::JSONAnswer;
    request.requestParameters = nlohmann::ordered_json{{"playerVersion", "1.0.0"}, {"bootstrapVersion", "1.0.0"}};
    // The thread gets its own copy of the manager and the request, so it does not depend on this
    // object outliving it. It is detached and only prints the answer.
    NetHttpManager copy(options_);
    std::thread([copy, request] {
        auto answer = copy.requestHttp(request);
        std::printf("response : %s\n", answer.resultString ? answer.resultString->c_str() : "(null)");
    }).detach();
}

std::optional<std::string> combineUrl(const std::optional<std::string>& host, const std::optional<std::string>& port,
                                      const std::optional<std::string>& subUrl)
{
    // The host is lowercased so that removeAll finds scheme texts written in any case.
    std::string h = host.value_or("");
    for (auto& c : h)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string p = port.value_or("");
    // The integer value of the port text: its leading decimal number.
    long value = 0;
    // Reads the leading digits only, stopping past 100000 so the value cannot overflow. "80abc"
    // reads as 80, and an empty port reads as 0.
    for (size_t i = 0; i < p.size() && value < 100000; ++i) {
        if (p[i] < '0' || p[i] > '9')
            break;
        value = value * 10 + (p[i] - '0');
    }
    auto removeAll = [&h](const std::string& prefix) {
        // Removes every occurrence, not only a leading one.
        for (size_t pos; (pos = h.find(prefix)) != std::string::npos;)
            h.erase(pos, prefix.size());
    };
    std::string text;
    if (value == 80 || value == 8080) {
        removeAll("http://");
        text = value == 80 ? "http://" + h + subUrl.value_or("") : "http://" + h + ":" + p + subUrl.value_or("");
    } else {
        removeAll("https://");
        text = value == 443 ? "https://" + h + subUrl.value_or("") : "https://" + h + ":" + p + subUrl.value_or("");
    }
    // The result is returned only when curl's URL parser accepts it; otherwise the answer is
    // nullopt.
    CURLU* u = curl_url();
    bool valid = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    if (!valid)
        return std::nullopt;
    return text;
}
