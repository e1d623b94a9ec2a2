#include "proxy/PacScript.h"

#include "Bundle.h"
#include "LocalFile.h"
#include "ProcessRunner.h"
#include "http/NetHttpManager.h"
#include "proxy/PacEvaluatorProtocol.h"

#include <curl/curl.h>

#include <cstring>
#include <strings.h>
#include <sstream>

namespace curalis::proxy {

namespace {

namespace protocol = pacevaluator;

// A script on this machine (file://): read here rather than by the transfer
// library, which opens a named pipe and waits for a writer without end.
PacFetch readLocalPacScript(const std::string& url)
{
    PacFetch result;
    CURLU* parsed = curl_url();
    char* path = nullptr;
    char* host = nullptr;
    const bool ok = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK;
    if (ok && curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK)
        host = nullptr;
    const std::string file = ok ? path : "";
    const bool local = host == nullptr || *host == '\0' || strcasecmp(host, "localhost") == 0;
    curl_free(path);
    curl_free(host);
    curl_url_cleanup(parsed);
    if (!ok || !local) {
        result.error = "not a local file address";
        return result;
    }
    auto read = platform::readRegularFile(file, protocol::kMaxScript);
    if (!read.ok()) {
        result.error = std::string("the script file ") + read.reason();
        return result;
    }
    result.transferred = true;
    result.script = std::move(read.data);
    return result;
}

}  // namespace

PacFetch fetchPacScript(const std::string& url, std::chrono::milliseconds timeout)
{
    if (strncasecmp(url.c_str(), "file:", 5) == 0)
        return readLocalPacScript(url);
    // The HTTP client's plain download, always direct: the time-out is the
    // wait without a byte, and a script that trickles in ends after it plus
    // the largest script at the slowest line the client waits for.
    NetHttpManager::Options options = NetHttpManager::defaultOptions();
    options.proxy = std::string();
    options.idleTimeout = timeout;
    NetHttpResponse answer = NetHttpManager(options).requestPlainGet(url, protocol::kMaxScript);
    PacFetch result;
    result.transferred = answer.result;
    if (!answer.result) {
        result.error = answer.errorMessage.value_or("no answer");
        return result;
    }
    result.httpStatus = answer.statusCode;
    result.script = std::move(answer.bodyData);
    return result;
}

std::vector<PacEntry> parsePacResult(const std::string& text)
{
    std::vector<PacEntry> entries;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ';');) {
        std::istringstream words(item);
        std::string kind, where;
        words >> kind >> where;
        for (auto& c : kind)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        PacEntry e;
        if (kind == "DIRECT") {
            entries.push_back(e);
            continue;
        }
        int defaultPort;
        if (kind == "PROXY" || kind == "HTTP") {
            e.type = PacEntry::Type::Http;
            defaultPort = 80;
        } else if (kind == "HTTPS") {
            e.type = PacEntry::Type::Https;
            defaultPort = 443;
        } else if (kind == "SOCKS" || kind == "SOCKS4" || kind == "SOCKS5") {
            e.type = PacEntry::Type::Socks;
            defaultPort = 1080;
        } else {
            continue;
        }
        if (where.empty())
            continue;
        e.port = defaultPort;
        auto colon = where.rfind(':');
        bool bracketed = where.front() == '[';
        if (colon != std::string::npos && (!bracketed || where.find(']') < colon)) {
            e.host = where.substr(0, colon);
            e.port = std::atoi(where.c_str() + colon + 1);
        } else {
            e.host = where;
        }
        if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']')
            e.host = e.host.substr(1, e.host.size() - 2);
        if (e.port < 1 || e.port > 65535)
            continue;
        entries.push_back(e);
    }
    return entries;
}

std::filesystem::path pacEvaluatorPath()
{
    return platform::Bundle::main().path() / "bin" / protocol::kProgramName;
}

PacResult evaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                            std::chrono::milliseconds limit)
{
    PacResult result;
    if (script.size() > protocol::kMaxScript || url.size() > protocol::kMaxTarget || host.size() > protocol::kMaxTarget) {
        result.error = "the script or its target is too large";
        return result;
    }
    // A program of its own, started with exec: the script never runs in a
    // copy of this threaded process, where a lock another thread held at the
    // fork would stay locked for good. CPU seconds as before: the limit and
    // two more, so the time limit normally ends it first.
    platform::ProcessRunner::Options options;
    options.input = protocol::encodeRequest({url, host, script});
    options.maxOutput = protocol::kMaxAnswer + 1;
    const auto cpuSeconds = std::to_string(limit.count() / 1000 + 2);
    const auto run = platform::ProcessRunner::run({pacEvaluatorPath().string(), cpuSeconds}, limit, options);
    if (!run.started) {
        result.error = std::string("cannot start the script evaluator: ") + std::strerror(run.spawnError);
        return result;
    }
    if (run.timedOut) {
        result.error = "the script ran out of time";
        return result;
    }
    if (run.out.empty() || run.exitCode != 0) {
        result.error = "the script evaluator failed";
        return result;
    }
    if (run.out[0] != 'R') {
        result.error = run.out.substr(1);
        return result;
    }
    result.evaluated = true;
    result.entries = parsePacResult(run.out.substr(1));
    return result;
}

}  // namespace curalis::proxy
