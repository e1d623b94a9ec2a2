// Stored proxy credentials, keyed by proxy host, port and kind (HTTP or
// HTTPS proxy): the desktop's Secret Service through libsecret, as network
// passwords (server, port, protocol "http-proxy" / "https-proxy"; the
// account is the "user" attribute). Where no Secret Service runs, or it
// does not answer within the limit, there is nothing stored. The look-up
// never asks to unlock the keyring: a locked entry cannot be read.
#pragma once

#include <chrono>
#include <string>

namespace curalis::proxy {

struct StoredCredentials {
    enum Code { Found = 0, NotFound = 4, Unreadable = 5 };
    int code = NotFound;
    std::string user;
    std::string password;
};

// As long as the checks' other waits for an answer.
inline constexpr std::chrono::milliseconds kStoredCredentialsLimit{10000};

StoredCredentials findStoredProxyCredentials(const std::string& host, int port, bool httpsProxy,
                                             std::chrono::milliseconds limit = kStoredCredentialsLimit);

}  // namespace curalis::proxy
