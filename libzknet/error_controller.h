// ErrCtrl: the process-wide store of the last five-digit cause of a failed
// join or a dropped path, with a fixed description per code.
#pragma once

#include <atomic>
#include <map>
#include <string>

enum UserErrCode {
    ZKNET_NO_ERROR = 0,
    ZKNET_ERR_SOCKET_OPEN = 36101,
    ZKNET_ERR_RESOLVE_HOST = 31342,
    ZKNET_ERR_CONNECT = 36103,
    ZKNET_ERR_SOCKET_WRITE = 36123,
    ZKNET_ERR_SOCKET_READ = 36113,
    ZKNET_ERR_INVALID_DATA = 34216,
    ZKNET_ERR_TLS_CONFIG = 36134,
    ZKNET_ERR_TLS_HANDSHAKE = 35132,
    ZKNET_ERR_AUTH_DENIED = 36185,
    ZKNET_ERR_NO_RESPONSE = 34112,
};

class ErrCtrl {
public:
    // The one instance, made on first use; it lives for the whole process.
    static ErrCtrl* GetInstance();

    // Last writer wins, from any thread.
    void SetError(UserErrCode code) { last_.store(code); }
    UserErrCode GetLastError() const { return static_cast<UserErrCode>(last_.load()); }
    // The description of code; the empty text for an unknown code.
    std::string GetErrorStr(UserErrCode code) const;

    virtual ~ErrCtrl() = default;

private:
    ErrCtrl();

    std::atomic<int32_t> last_{0};
    std::map<int, std::string> descriptions_;
};
