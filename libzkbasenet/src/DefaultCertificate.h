// Where the default server certificate and key of the real-TLS transport
// come from: files named by the environment settings
//   CURALIS_ZKBASENET_CERT_FILE, CURALIS_ZKBASENET_KEY_FILE
// and otherwise the copies shipped in the bundle's
// Resources/zkbasenet/ folder beside the library's lib/ folder.
#pragma once

#include <string>

namespace zkbasenet {

struct CertificateFiles {
    std::string certificate;
    std::string key;
};

CertificateFiles defaultCertificateFiles();
// The file's bytes; empty when it cannot be read (or exceeds 64 KiB).
std::string readWholeFile(const std::string& path);

}  // namespace zkbasenet
