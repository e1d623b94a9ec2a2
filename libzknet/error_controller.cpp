/*
 * Builds the single ErrCtrl with a fixed description for each user error code, and looks a
 * description up by its code.
 */
#include "error_controller.h"

ErrCtrl* ErrCtrl::GetInstance()
{
    // Never destroyed: path threads may still report while the process exits.
    static ErrCtrl* instance = new ErrCtrl();
    // The function-local static is initialized once, even if several threads call this method for
    // the first time together.
    return instance;
}

ErrCtrl::ErrCtrl()
    : descriptions_{
          {ZKNET_ERR_SOCKET_OPEN, "failed to open socket"},
          {ZKNET_ERR_RESOLVE_HOST, "failed to get ip from host name"},
          {ZKNET_ERR_CONNECT, "failed to connect to server"},
          {ZKNET_ERR_SOCKET_WRITE, "failed to write to socket"},
          {ZKNET_ERR_SOCKET_READ, "failed to read from socket"},
          {ZKNET_ERR_INVALID_DATA, "invalid data received"},
          {ZKNET_ERR_TLS_CONFIG, "failed to configure TLS"},
          {ZKNET_ERR_TLS_HANDSHAKE, "failed to handshake TLS"},
          {ZKNET_ERR_AUTH_DENIED, "authentication denied from server"},
          {ZKNET_ERR_NO_RESPONSE, "no response from server"},
      }
{
}

std::string ErrCtrl::GetErrorStr(UserErrCode code) const
{
    auto it = descriptions_.find(code);
    // An unknown code yields the empty string, and so does ZKNET_NO_ERROR, because the table has
    // no entry for it.
    return it != descriptions_.end() ? it->second : std::string();
}
