// A TLS server context for test doubles and test peers: a fresh P-256 key
// and a self-signed certificate made at run time, nothing on disk.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace curalis::testing {

// A server context holding a new key and a certificate for common_name,
// valid from an hour ago for a year; null when OpenSSL fails. The caller
// sets versions and options and frees it with SSL_CTX_free.
SSL_CTX* makeSelfSignedServerContext(const std::string& common_name);

}  // namespace curalis::testing
