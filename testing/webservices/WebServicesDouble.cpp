/*
 * An HTTPS double of the agent's web services. The constructor uses the zip tool to build two
 * update archives in its scratch folder, then starts an HttpFixture and registers handlers for
 * login, image upload, image download, update files and push credentials. The handlers parse form
 * or multipart bodies and request targets and answer with XML, JPEG, zip or JSON. The uploaded
 * images, one per GUID, are the only state the handlers write; they are read and written under
 * mutex_. The destructor stops the server before any member goes away.
 */
#include "WebServicesDouble.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace curalis::testing {

namespace {

// The diagnostic client's GUID form: 32 hexadecimal digits.
bool isGuid(const std::string& text)
{
    // Hex digits of either case are accepted; 31 or 33 characters fail.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string trim(std::string text)
{
    // An empty or all-whitespace text gives an empty string.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// application/x-www-form-urlencoded: "a=1&b=2" (with %XX and '+').
std::map<std::string, std::string> formFields(const std::string& body)
{
    // '+' becomes a space and %XX a byte, but only when two hex digits follow: "a%20b+c" gives "a
    // b c", while a trailing "%2" stays as it is.
    auto decode = [](const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out.push_back(' ');
            } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))
                       && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The <= bound parses the last pair after the final '&', or the whole body when there is none.
    // Pairs without '=' are dropped, and a repeated name keeps its last value: "GUID=ab&GUID=cd"
    // gives GUID "cd".
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(start, end - start);
        if (const auto eq = pair.find('='); eq != std::string::npos)
            fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return fields;
}

// A parameter of a header value: `name=value` or `name="value"`.
std::optional<std::string> headerParameter(const std::string& value, const std::string& name)
{
    size_t at = 0;
    while ((at = value.find(name + "=", at)) != std::string::npos) {
        // The match must start the value or follow a space, ';' or tab. This way, looking up
        // "name" in `form-data; name="Image"; filename="a.jpg"` skips the "name=" inside
        // "filename=" and returns "Image".
        if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';' || value[at - 1] == '\t') {
            at += name.size() + 1;
            // A quoted value runs to the next quote, with no escapes handled; an unclosed quote
            // gives nothing.
            if (at < value.size() && value[at] == '"') {
                const auto close = value.find('"', at + 1);
                if (close == std::string::npos)
                    return std::nullopt;
                return value.substr(at + 1, close - at - 1);
            }
            const auto end = value.find_first_of("; \t", at);
            // An unquoted value ends at ';', a space, a tab or the end of the text.
            return value.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        // This occurrence is not at a parameter start, so the search continues past it.
        at += name.size();
    }
    return std::nullopt;
}

// filename is optional so that upload() can tell file parts from plain fields.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;
    std::string content;
};

// multipart/form-data (RFC 7578): parts between "--boundary" lines, each
// with its header block, an empty line and the content; the CR LF before a
// delimiter belongs to the delimiter. Nothing when the body is not closed
// by "--boundary--" or a part has no header block.
std::optional<std::vector<FormPart>> multipartParts(const std::string& body, const std::string& boundary)
{
    if (boundary.empty())
        return std::nullopt;
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    if (at == std::string::npos)
        return std::nullopt;
    std::vector<FormPart> parts;
    for (;;) {
        at += delimiter.size();
        // "--" straight after a delimiter closes the body, and the parts read so far are returned.
        if (body.compare(at, 2, "--") == 0)
            return parts;
        if (body.compare(at, 2, "\r\n") != 0)
            return std::nullopt;
        at += 2;
        const size_t headEnd = body.find("\r\n\r\n", at);
        // The next delimiter is searched with its leading CR LF so that the content excludes it. A
        // blank line found only after the next delimiter means this part has no header block.
        const size_t next = body.find("\r\n" + delimiter, at);
        if (headEnd == std::string::npos || next == std::string::npos || headEnd > next)
            return std::nullopt;
        FormPart part;
        size_t line = at;
        while (line < headEnd) {
            size_t lineEnd = body.find("\r\n", line);
            if (lineEnd == std::string::npos || lineEnd > headEnd)
                lineEnd = headEnd;
            const std::string header = body.substr(line, lineEnd - line);
            const auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string key = header.substr(0, colon);
                // Header names are compared in lower case and values are trimmed; headers other
                // than these two are ignored.
                std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
                const std::string value = trim(header.substr(colon + 1));
                if (key == "content-disposition") {
                    part.name = headerParameter(value, "name").value_or("");
                    part.filename = headerParameter(value, "filename");
                } else if (key == "content-type") {
                    part.contentType = value;
                }
            }
            // Skips the CR LF. The last header line ends at headEnd, which ends the loop.
            line = lineEnd + 2;
        }
        // For "...\r\n\r\nabc\r\n--b", the content is "abc".
        part.content = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        // The position moves onto the delimiter itself, past its CR LF, so the next pass steps
        // over it.
        at = next + 2;
    }
}

std::string xmlAnswer(const std::vector<std::pair<std::string, std::string>>& elements)
{
    // Element text goes in as given and in the given order: {{"RESULT","1"}} gives
    // <DATA><RESULT>1</RESULT></DATA> after the declaration.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA>";
    for (const auto& [name, text] : elements)
        xml += "<" + name + ">" + text + "</" + name + ">";
    return xml + "</DATA>\n";
}

ScriptedAnswer answer(int status, std::string body, std::string type)
{
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = std::move(type);
    return a;
}

void runZip(const std::filesystem::path& folder, const std::vector<std::string>& args)
{
    const std::string zip = findProgram("zip");
    if (zip.empty())
        throw std::runtime_error("the zip command is not installed");
    // -q keeps zip quiet and -X leaves out extra file attributes; the callers' arguments follow.
    std::vector<std::string> argv{zip, "-q", "-X"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    // zip runs inside the folder so that archive paths are relative to it, and its output goes to
    // files so stderr can be quoted on failure.
    options.workingDirectory = folder;
    options.stdoutFile = folder / "zip.out";
    options.stderrFile = folder / "zip.err";
    ChildProcess child(argv, options);
    // A 30-second limit applies; a timeout, a signal or a nonzero exit all throw.
    const auto status = child.wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("zip failed: " + readFile(folder / "zip.err").value_or(""));
}

}  // namespace

WebServicesDouble::WebServicesDouble(const Options& options) : options_(options)
{
    // The update: an item archive holding one file, and the list archive
    // whose update.ini names it with its exact size.
    const auto work = dir_.path();
    std::filesystem::create_directories(work / "item" / "FarvelaAgent");
    writeFile(work / "item" / kItemFile, "Farvela agent update 1.0.0\n");
    // Zipped from inside work/item, so the archive lands in work itself with entries under
    // FarvelaAgent.
    runZip(work / "item", {"-r", std::string("../") + kItemArchive, "FarvelaAgent"});
    itemArchive_ = readFile(work / kItemArchive).value_or("");
    std::filesystem::create_directories(work / "list");
    // DownFileSize must be the item archive's exact size, so that archive is built and read first.
    // Lines end in CR LF.
    writeFile(work / "list" / "update.ini",
              "[Files]\r\nFILE0=Agent\r\n\r\n[Agent]\r\nDownFileName=" + std::string(kItemArchive)
                  + "\r\nDownFileSize=" + std::to_string(itemArchive_.size()) + "\r\nRealFileName=" + kItemFile
                  + "\r\n");
    runZip(work / "list", {"../Update.zip", "update.ini"});
    listArchive_ = readFile(work / "Update.zip").value_or("");
    // Either archive missing throws before the server starts, so update() never serves an empty
    // archive.
    if (itemArchive_.empty() || listArchive_.empty())
        throw std::runtime_error("the update archives were not written");

    // The handlers capture this, which is why the destructor stops the server first.
    server_ = std::make_unique<HttpFixture>(HttpFixture::Scheme::Https, options.port);
    server_->handle("POST", kLoginPath, [this](const RecordedRequest& r) { return login(r); });
    server_->handle("POST", kUploadPath, [this](const RecordedRequest& r) { return upload(r); });
    server_->handle("GET", kImagePrefix, [this](const RecordedRequest& r) { return image(r); });
    server_->handle("GET", kUpdatePrefix, [this](const RecordedRequest& r) { return update(r); });
    server_->handle("GET", kCredentialPath, [this](const RecordedRequest& r) { return credentials(r); });
}

WebServicesDouble::~WebServicesDouble()
{
    // Reset in the body, which runs before any member is destroyed, so mutex_, images_ and the
    // archives still exist while the server shuts down.
    server_.reset();  // no handler runs after this
}

std::map<std::string, std::string> WebServicesDouble::images() const
{
    // Returns a copy taken under the lock.
    std::lock_guard lock(mutex_);
    return images_;
}

// POST GUID=<32 hex digits>&ZKVFlag=<number>: the agent's session data with
// RESULT 0; anything else is refused with RESULT 1 and no data.
ScriptedAnswer WebServicesDouble::login(const RecordedRequest& request) const
{
    const auto fields = formFields(request.body);
    const auto guid = fields.find("GUID");
    const auto flag = fields.find("ZKVFlag");
    // For example "GUID=<32 hex digits>&ZKVFlag=0" passes, while "ZKVFlag=" or "ZKVFlag=1a" fails.
    const bool wellFormed = guid != fields.end() && isGuid(guid->second) && flag != fields.end()
                            && !flag->second.empty()
                            && std::all_of(flag->second.begin(), flag->second.end(),
                                           [](unsigned char c) { return std::isdigit(c); });
    if (!wellFormed)
        return answer(200, xmlAnswer({{"RESULT", "1"}}), "application/xml");
    const std::string site = "https://127.0.0.1:" + std::to_string(port());
    return answer(200,
                  xmlAnswer({{"RESULT", "0"},
                             {"ID", guid->second},
                             {"SESSIONSERVER_COUNT", "1"},
                             {"SESSIONIP", options_.sessionHost},
                             {"SESSIONPORT", std::to_string(options_.sessionPort)},
                             {"DISPLAYNAME", "Curalis diagnosis"},
                             {"SSL", "0"},
                             {"SHAREDFOLDER", ""},
                             {"LOGOUT_PAGE", site + "/services/api/agent/logout"},
                             {"SESSIONRESULT_PAGE", site + "/services/api/agent/session_result"},
                             {"ACCOUNTCHANGE_PAGE", site + "/services/api/agent/account_change"},
                             {"CONFIGMODIFY_PAGE", site + "/services/api/agent/config_modify"},
                             {"CONFIGQUERY_PAGE", site + "/services/api/agent/config_query"},
                             {"RMTCALLCONNECT_PAGE", site + "/services/api/agent/call_connect"},
                             {"RMTCALLDISCONNECT_PAGE", site + "/services/api/agent/call_disconnect"},
                             {"RMTFTPCONNECT_PAGE", site + "/services/api/agent/ftp_connect"},
                             {"RMTFTPDISCONNECT_PAGE", site + "/services/api/agent/ftp_disconnect"},
                             {"AGENTHELP_PAGE", site + "/help"},
                             {"LOGIN_PAGE", site + kLoginPath},
                             {"AUTHWEB_SERVER", "127.0.0.1"},
                             {"AUTHWEB_PORT", std::to_string(port())},
                             {"UPDATECHECK_PAGE", site + kUpdatePrefix},
                             {"UPDATEADDR", "127.0.0.1"},
                             {"UPDATEPORT", std::to_string(port())},
                             {"UPDATEDIR", "update/agent_mac"},
                             {"AUTOSCREENLOCK", "0"},
                             {"ENABLED_EXT", "0"},
                             {"CONNECT_SSL_TYPE", "0"},
                             {"VIEWER_HOST_CONNECT_SUCCESS_URL", site + "/services/api/agent/connected"},
                             {"FVOEMTYPE", "0"}}),
                  "application/xml");
}

// A multipart body with the client's GUID and a JPEG image: kept for the
// download, RESULT 0. Anything else: RESULT 1.
ScriptedAnswer WebServicesDouble::upload(const RecordedRequest& request)
{
    const std::string refused = xmlAnswer({{"RESULT", "1"}, {"STOP", "0"}});
    const std::string type = request.header("Content-Type").value_or("");
    // A prefix comparison, since parameters such as the boundary follow the media type.
    if (type.compare(0, 19, "multipart/form-data") != 0)
        return answer(200, refused, "application/xml");
    // A missing boundary becomes an empty one, which multipartParts refuses.
    const auto parts = multipartParts(request.body, headerParameter(type, "boundary").value_or(""));
    if (!parts)
        return answer(200, refused, "application/xml");
    std::string guid;
    const FormPart* image = nullptr;
    for (const auto& part : *parts) {
        // GUID must be a plain field and Image a file part. A later part with the same name
        // replaces an earlier one.
        if (part.name == "GUID" && !part.filename)
            guid = trim(part.content);
        else if (part.name == "Image" && part.filename)
            image = &part;
    }
    // The content must be longer than 3 bytes and start with the bytes every JPEG file begins
    // with.
    const bool jpeg = image && image->content.size() > 3 && image->content.compare(0, 3, "\xFF\xD8\xFF") == 0;
    if (!isGuid(guid) || !jpeg)
        return answer(200, refused, "application/xml");
    {
        std::lock_guard lock(mutex_);
        // A new upload replaces any earlier image for the same GUID.
        images_[guid] = image->content;
    }
    return answer(200, xmlAnswer({{"RESULT", "0"}, {"STOP", "0"}}), "application/xml");
}

// GET <GUID>.jpg: the last image that client uploaded, else 404.
ScriptedAnswer WebServicesDouble::image(const RecordedRequest& request) const
{
    // The handler is registered on kImagePrefix, so the name is whatever follows it, with any
    // query dropped: "<guid>.jpg?t=1" looks up "<guid>".
    std::string name = request.target.substr(std::string(kImagePrefix).size());
    name = name.substr(0, name.find('?'));
    // Needs more than 4 characters, so a bare ".jpg" gets 404.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) {
        std::lock_guard lock(mutex_);
        if (auto it = images_.find(name.substr(0, name.size() - 4)); it != images_.end())
            return answer(200, it->second, "image/jpeg");
    }
    return answer(404, "", "text/plain");
}

ScriptedAnswer WebServicesDouble::update(const RecordedRequest& request) const
{
    // The query is dropped and the path must match exactly; any other path under the prefix gets
    // 404.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == std::string(kUpdatePrefix) + "Update.zip")
        return answer(200, listArchive_, "application/zip");
    if (path == std::string(kUpdatePrefix) + kItemArchive)
        return answer(200, itemArchive_, "application/zip");
    return answer(404, "", "text/plain");
}

ScriptedAnswer WebServicesDouble::credentials(const RecordedRequest&) const
{
    // Only the quote and the backslash are escaped, which keeps the JSON string well formed for
    // values with no control characters.
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    };
    return answer(200, "{\"username\":" + quoted(options_.pushUser) + ",\"password\":" + quoted(options_.pushPassword) + "}",
                  "application/json");
}

}  // namespace curalis::testing
