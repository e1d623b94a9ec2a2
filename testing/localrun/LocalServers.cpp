/*
 * Brings up the loopback doubles that a local run of the program talks to, then writes a folder
 * that points the program at them. The constructor starts them in dependency order: the session
 * server first, since the web-services double is given its port; the gateway and the relay before
 * the port-80 front that forwards to them; an optional authenticating proxy; and writeFolder()
 * last, because it needs the session and proxy ports and the relay certificate. Any step that
 * fails throws, and summary_ collects one line per server. writeFolder() also fills environment_
 * with the variables that point a child process at that folder.
 */
#include "LocalServers.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <stdexcept>

#include "GatewayFront.h"
#include "GatewayServer.h"
#include "ProxyPeers.h"
#include "RelayServer.h"
#include "SessionServer.h"
#include "WebServicesDouble.h"

namespace curalis::testing {

namespace fs = std::filesystem;

namespace {

// Standard Base64 with '=' padding: each full 3 bytes give 4 characters, and a tail of 1 or 2
// bytes gives 2 or 3 characters plus padding. Example: "ab" skips the loop (0 + 2 < 2 is false),
// takes the two-byte branch and yields "YWI=".
std::string base64(const std::string& bytes)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
                           | static_cast<unsigned char>(bytes[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// Wraps the text in double quotes and puts a backslash before each double quote and backslash,
// copying every other byte as is; for example a"b becomes "a\"b".
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Escapes &, < and > for element text; quotes are left alone, since the result is only placed
// between tags.
std::string xmlText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

// Creates the folder with any missing parents, then sets the leaf alone to owner read, write and
// search (0700), replacing its previous mode.
void makePrivateFolder(const fs::path& path)
{
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
}

// The server list: the same nine sectors for every language, each item the
// Base64 of "host:port". "00" marks an item without a server.
std::string serverList(const std::vector<std::pair<std::string, std::vector<std::string>>>& sectors)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    // Every language key gets the same sector dictionaries, in the order given in sectors.
    for (const char* language : {"en", "ja", "ko", "zh"}) {
        xml += "  <key>" + std::string(language) + "</key>\n  <dict>\n";
        for (const auto& [sector, items] : sectors) {
            xml += "    <key>" + sector + "</key>\n    <array>\n";
            for (const auto& item : items)
                xml += "      <string>" + base64(item) + "</string>\n";
            xml += "    </array>\n";
        }
        xml += "  </dict>\n";
    }
    return xml + "</dict>\n</plist>\n";
}

// A minimal bundle description holding a name and a short version string, both XML-escaped.
std::string infoPlist(const std::string& name, const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleName</key><string>" + xmlText(name) + "</string>\n"
           "  <key>CFBundleShortVersionString</key><string>" + xmlText(version) + "</string>\n"
           "</dict>\n</plist>\n";
}

// A self-signed certificate naming 127.0.0.1 in its subject (no alternative
// names: the program's TLS library matches a host given as an address
// against the common name only) and its key, in `folder`.
void makeRelayCertificate(const fs::path& folder)
{
    const std::string openssl = findProgram("openssl");
    // An empty result from findProgram means there is no openssl to run.
    if (openssl.empty())
        throw std::runtime_error("the openssl command is not installed");
    ChildProcess::Options options;
    options.stdoutFile = folder / "openssl.out";
    options.stderrFile = folder / "openssl.err";
    // -nodes writes the key unencrypted, so the relay can load it without a passphrase; output
    // goes to files in folder, so a failure can quote stderr.
    ChildProcess child({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-keyout", (folder / "relay.key").string(), "-out", (folder / "relay.pem").string()},
                       options);
    const auto status = child.wait(std::chrono::seconds(60));
    // An empty status, a child not ended by exit, or a non-zero exit code all count as failure,
    // and the message carries openssl's stderr.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("no relay certificate: " + readFile(folder / "openssl.err").value_or(""));
}

}  // namespace

LocalServers::LocalServers(const Options& options) : options_(options)
{
    // Checks the given bundle before any server starts, so a wrong path fails before anything is
    // brought up.
    if (!fs::is_directory(options_.bundle / "Resources") || !fs::exists(program()))
        throw std::runtime_error("no built bundle at " + options_.bundle.string());

    session_ = std::make_unique<SessionServer>(SessionServer::Options{});
    if (!session_->started())
        throw std::runtime_error("the session-server double did not start");
    summary_.push_back("session server       127.0.0.1:" + std::to_string(session_->port()));

    // The web services stand where a plain server name leads: https on 443
    // (the update check reaches no other port), so this process must be
    // allowed to listen there (see enterOwnNetwork()).
    WebServicesDouble::Options web;
    // The web-services double is given the session port, so the session server must start first.
    web.sessionPort = session_->port();
    web.port = 443;
    try {
        web_ = std::make_unique<WebServicesDouble>(web);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the web-services double did not start on 127.0.0.1:443 (a network "
                                             "namespace of its own lets it): ") + e.what());
    }
    summary_.push_back("web services (https) 127.0.0.1:443 (login, upload, update, credentials)");

    gateway::Options knobs;
    std::string knobNote;
    // The refusal option wins over any login fault, and at most one fault is set; the note is
    // appended to the gateway's summary line.
    if (options_.refuseGatewayLogins) {
        knobs.refuse_logins = -1;
        knobNote = " (refuses every login)";
    } else if (options_.gatewayLoginFault == Options::LoginFault::Garbage) {
        knobs.answer = std::string(64, '\xEE');
        knobNote = " (answers every login with garbage)";
    } else if (options_.gatewayLoginFault == Options::LoginFault::Cut) {
        knobs.close_mid_frame = -1;
        knobNote = " (cuts every login answer half way and closes)";
    } else if (options_.gatewayLoginFault == Options::LoginFault::ResetHello) {
        knobs.reset_handshakes = -1;
        knobNote = " (resets every connection at its client hello)";
    } else if (options_.gatewayLoginFault == Options::LoginFault::Reset) {
        knobs.reset_logins = -1;
        knobNote = " (answers every login with a reset)";
    } else if (options_.gatewayLoginFault == Options::LoginFault::Silent) {
        knobs.silent_logins = -1;
        knobNote = " (never answers a login)";
    } else if (options_.gatewayLoginFault == Options::LoginFault::Endless) {
        knobs.endless_answers = -1;
        knobNote = " (answers every login without end)";
    }
    gateway_ = std::make_unique<gateway::GatewayServer>(knobs);
    // Start() returns the listening port, or a negative value when the gateway could not start.
    gatewayPort_ = gateway_->Start();
    if (gatewayPort_ < 0)
        throw std::runtime_error("the gateway double did not start");
    summary_.push_back("gateway              127.0.0.1:" + std::to_string(gatewayPort_) + knobNote);

    relay::Faults faults;
    // The same refusal makes the relay deny joins, so refuseGatewayLogins covers both halves of
    // the gateway item.
    faults.deny_login = options_.refuseGatewayLogins;
    relay_ = std::make_unique<relay::RelayServer>(faults);
    // The program checks the relay's certificate against this one (see
    // writeFolder), and nothing forwarded is kept however long a run goes.
    makePrivateFolder(folder() / "relay");
    // The certificate must exist before SetCertificate names its files and before writeFolder
    // points CURALIS_ZKNET_RELAY_CA_FILE at relay.pem.
    makeRelayCertificate(folder() / "relay");
    relay_->SetCertificate((folder() / "relay" / "relay.pem").string(), (folder() / "relay" / "relay.key").string());
    relay_->SetRecordData(false);
    if (relay_->Start() < 0)
        throw std::runtime_error("the relay double did not start");
    summary_.push_back("relay                127.0.0.1:" + std::to_string(relay_->port())
                       + (options_.refuseGatewayLogins ? " (refuses every join)" : ""));
    // The gateway item: one address for the login and the join, on port 80,
    // where the Session and Gateway proxy tests of an item not on 443 lead
    // (the product's web site over http).
    try {
        // Built after the gateway and the relay, whose ports it forwards to; port 80 lies below
        // 1024 and needs privilege, hence the hint in the rethrown message.
        front_ = std::make_unique<GatewayFront>(80, gatewayPort_, relay_->port());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + " (a network namespace of its own lets it)");
    }
    summary_.push_back("gateway item         127.0.0.1:80 (look-alike TLS to the gateway, other to the relay)");

    if (options_.proxy != Proxy::None) {
        SquidPeer::Options squid;
        // Exactly one of the three auth flags is true, matching options_.proxy, and the same flags
        // pick the scheme name for the summary.
        squid.basic = options_.proxy == Proxy::Basic;
        squid.digest = options_.proxy == Proxy::Digest;
        squid.ntlm = options_.proxy == Proxy::Ntlm;
        // The proxy accepts this one user, whose credentials also go into the proxy URL built in
        // writeFolder.
        squid.users[kProxyUser] = kProxyPassword;
        squid_ = std::make_unique<SquidPeer>(squid);
        if (!squid_->started())
            throw std::runtime_error("squid did not start: " + squid_->startError());
        const char* scheme = squid.basic ? "Basic" : squid.digest ? "Digest" : "NTLM";
        summary_.push_back("squid (" + std::string(scheme) + ")         127.0.0.1:" + std::to_string(squid_->port())
                           + " (user " + kProxyUser + ")");
    }
    // Runs last, because it reads the session and proxy ports and the relay certificate's path.
    writeFolder();
}

LocalServers::~LocalServers()
{
    // Stops in roughly the reverse of start order: the proxy and the front go before the relay and
    // the gateway that the front forwards to, and the web services go before the session server
    // whose port they were given.
    squid_.reset();
    front_.reset();
    if (relay_)
        relay_->Stop();
    if (gateway_)
        gateway_->Stop();
    web_.reset();
    session_.reset();
}

void LocalServers::writeFolder()
{
    const fs::path root = folder();
    // The bundle: the real one's libraries and resources, this run's server list.
    const fs::path bundle = root / "bundle";
    fs::create_directories(bundle);
    // Resources is copied so that the server list below can be replaced per run; lib is an
    // absolute symlink to the real bundle's libraries, shared rather than copied.
    fs::copy(options_.bundle / "Resources", bundle / "Resources", fs::copy_options::recursive);
    fs::create_directory_symlink(fs::absolute(options_.bundle / "lib"), bundle / "lib");
    const std::string here = "127.0.0.1";
    // Written after the copy, so it replaces any server list the copied resources held. Auth,
    // Update and Upload lead to the web services on 443, Session to the session server, and
    // Gateway to the front on 80.
    writeFile(bundle / "Resources" / "kldsvrex.plist",
              serverList({{"Admin", {here + ":00"}},
                          {"Proxy", {here + ":00"}},
                          {"Agent", {here + ":00"}},
                          {"Auth", {here + ":443"}},
                          {"Session", {here + ":" + std::to_string(session_->port())}},
                          {"Gateway", {here + ":80"}},
                          {"Update", {here + ":443"}},
                          {"Upload", {here + ":443"}},
                          {"System", {here + ":00"}}}));

    // A stand-in agent installation under its own root.
    const fs::path agent = root / "agent";
    const fs::path support = agent / "Library/Application Support/Talmoro/Farvela";
    for (const char* app : {"FVPermissionAgent.app", "FVmacWXHost.app", "FVmacXHost.app", "PdEngMgr.app"}) {
        fs::create_directories(support / app / "Contents");
        // Each app gets only an Info.plist, named after the folder's stem (X.app gives X), with
        // version 5.2.0.
        writeFile(support / app / "Contents/Info.plist", infoPlist(fs::path(app).stem().string(), "5.2.0"));
    }
    const fs::path applications = agent / "Applications/Talmoro/Farvela";
    for (const char* tool : {"ZKAutoUpdate.app/Contents/Resources/CommandTool", "FVServiceStarter.app/Contents/MacOS/startertool"}) {
        fs::create_directories((applications / tool).parent_path());
        // Each tool is a shell script that exits 0, made executable for owner and group.
        writeFile(applications / tool, "#!/bin/sh\nexit 0\n");
        fs::permissions(applications / tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // The program's settings and desktop: a browser entry for https.
    const fs::path config = root / "config";
    makePrivateFolder(config / "curalis");
    writeFile(config / "curalis" / "settings.json",
              "{\n  \"agentInstallRoot\": " + jsonString(agent.string()) + ",\n  \"trustedCaFile\": "
                  + jsonString(WebServicesDouble::caFile().string()) + ",\n  \"productWebSiteHost\": \"127.0.0.1\"\n}\n");
    // Narrowed to owner read and write (0600) after writing.
    fs::permissions(config / "curalis" / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
    // http and https links open through the desktop entry below, whose Exec is /bin/true, so
    // opening a link succeeds and shows nothing.
    writeFile(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=curalis-local-browser.desktop\n"
                                        "x-scheme-handler/http=curalis-local-browser.desktop\n");
    const fs::path data = root / "data";
    fs::create_directories(data / "applications");
    writeFile(data / "applications" / "curalis-local-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Local browser\nExec=/bin/true %u\n"
              "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    makePrivateFolder(root / "tmp");
    makePrivateFolder(root / "runtime");

    // Every proxy variable is listed, so no inherited value can reach the program; the lowercase
    // http_proxy and https_proxy are set just below.
    environment_ = {
        {"CURALIS_BUNDLE_DIR", bundle.string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_DATA_HOME", data.string()},
        {"TMPDIR", (root / "tmp").string()},
        {"CURALIS_RUNTIME_DIR", (root / "runtime").string()},
        // The desktop's own proxy settings never apply: only what is set here.
        {"GSETTINGS_BACKEND", "memory"},
        {"no_proxy", ""}, {"NO_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""},
        {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""},
        // The relay's certificate is the one libzknet trusts.
        {"CURALIS_ZKNET_RELAY_CA_FILE", (root / "relay" / "relay.pem").string()},
    };
    std::string proxy;
    // Without a proxy, the two variables stay present but empty; with one, they carry the user and
    // password in the URL.
    if (squid_)
        proxy = std::string("http://") + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:" + std::to_string(squid_->port());
    environment_["http_proxy"] = proxy;
    environment_["https_proxy"] = proxy;
}

}  // namespace curalis::testing
