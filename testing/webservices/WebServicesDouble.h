// A stand-in for the product's web services over HTTPS on a free loopback
// port: the agent login, the live-view image upload and its download, the
// update archives and the push credentials. Written from the services' wire
// formats (form and multipart bodies in, XML, JSON and zip archives out);
// it shares no code with the program's clients. The certificate is the
// test CA's (HttpFixture::caFile()).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpFixture.h"
#include "TestHarness.h"

namespace curalis::testing {

class WebServicesDouble {
public:
    struct Options {
        // Where the login answer sends the agent's session.
        std::string sessionHost = "127.0.0.1";
        int sessionPort = 0;
        // What the push credential service hands out.
        std::string pushUser = "curalis-push";
        std::string pushPassword = "curalis-push-secret";
        int port = 0;  // 0: a free one
    };

    // Paths the services answer.
    static constexpr const char* kLoginPath = "/services/api/agent/login";
    static constexpr const char* kUploadPath = "/services/api/agent/liveview_image_upload";
    static constexpr const char* kImagePrefix = "/services/api/liveview/agents/";
    static constexpr const char* kUpdatePrefix = "/update/agent_mac/";
    static constexpr const char* kCredentialPath = "/jwk/cura-lis-auth";

    // Builds the update archives (with the zip command) and starts serving;
    // throws when either fails.
    explicit WebServicesDouble(const Options& options);
    ~WebServicesDouble();
    WebServicesDouble(const WebServicesDouble&) = delete;
    WebServicesDouble& operator=(const WebServicesDouble&) = delete;

    int port() const { return server_->port(); }
    std::string baseUrl() const { return server_->baseUrl(); }
    static std::filesystem::path caFile() { return HttpFixture::caFile(); }
    std::vector<RecordedRequest> requests() const { return server_->requests(); }
    // Images received, by client GUID.
    std::map<std::string, std::string> images() const;
    // The item the update list names, and the file its archive holds.
    static constexpr const char* kItemArchive = "FarvelaAgentUpdate.zip";
    static constexpr const char* kItemFile = "FarvelaAgent/version.txt";

private:
    ScriptedAnswer login(const RecordedRequest& request) const;
    ScriptedAnswer upload(const RecordedRequest& request);
    ScriptedAnswer image(const RecordedRequest& request) const;
    ScriptedAnswer update(const RecordedRequest& request) const;
    ScriptedAnswer credentials(const RecordedRequest& request) const;

    Options options_;
    TempDir dir_{"curalis-webservices"};
    std::string listArchive_;
    std::string itemArchive_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> images_;
    std::unique_ptr<HttpFixture> server_;
};

}  // namespace curalis::testing
