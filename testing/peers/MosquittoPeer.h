// The mosquitto MQTT broker for tests, on a free loopback port with its own
// configuration, password file, certificate and log in a private folder,
// stopped by pid. It speaks TLS by default and logs everything
// (log_type all), so tests can read which clients connected and how.
#pragma once

#include "TestHarness.h"
#include "TestPki.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace curalis::testing {

class MosquittoPeer {
public:
    struct Options {
        // user -> password (written with mosquitto_passwd); empty: anonymous
        // clients are let in.
        std::map<std::string, std::string> users;
        bool tls = true;
        // The server certificate; none: TestPki::shared().
        const TestPki* pki = nullptr;
    };
    explicit MosquittoPeer(const Options& options);
    ~MosquittoPeer();
    MosquittoPeer(const MosquittoPeer&) = delete;
    MosquittoPeer& operator=(const MosquittoPeer&) = delete;

    // False when mosquitto is not installed or did not come up; see startError().
    bool started() const { return started_; }
    const std::string& startError() const { return error_; }
    int port() const { return port_; }
    // PEM file of the CA that signed the broker's certificate.
    std::filesystem::path caFile() const { return pki_->caFile(); }
    // The broker's log as written so far.
    std::string log() const;
    // Waits until the log holds the text; false on time-out.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
    // Ends the broker now (its clients lose their connections).
    void stop() { process_.stop(); }

private:
    TempDir dir_{"curalis-mosquitto"};
    const TestPki* pki_;
    ChildProcess process_;
    int port_ = 0;
    bool started_ = false;
    std::string error_;
};

}  // namespace curalis::testing
