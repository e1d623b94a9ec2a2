// Stored proxy credentials, keyed by proxy host, port and kind (HTTP or
// HTTPS proxy): the desktop's Secret Service through libsecret, as network
// passwords (server, port, protocol "http-proxy" / "https-proxy"; the
// account is the "user" attribute). Where no Secret Service runs there is
// nothing stored.
#pragma once

#include <string>

namespace curalis::proxy {

struct StoredCredentials {
    enum Code { Found = 0, NotFound = 4, Unreadable = 5 };
    int code = NotFound;
    std::string user;
    std::string password;
};

StoredCredentials findStoredProxyCredentials(const std::string& host, int port, bool httpsProxy);

}  // namespace curalis::proxy
