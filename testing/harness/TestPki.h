// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost signed by it, made with the openssl command, for
// test servers that speak TLS. Clients trust the server through caFile().
#pragma once

#include <filesystem>

#include "TestHarness.h"

namespace curalis::testing {

class TestPki {
public:
    // A new CA and certificate of their own (throws when openssl fails).
    TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The one every test server of the program uses unless told otherwise.
    static const TestPki& shared();

    const std::filesystem::path& caFile() const { return ca_; }
    const std::filesystem::path& certFile() const { return cert_; }
    const std::filesystem::path& keyFile() const { return key_; }

private:
    TempDir dir_{"curalis-pki"};
    std::filesystem::path ca_, cert_, key_;
};

}  // namespace curalis::testing
