// A TLS server context for test doubles and test peers: a fresh P-256 key
// and a self-signed certificate made at run time, nothing on disk.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace curalis::testing {

// A server context holding a new key and a certificate for common_name,
// valid from an hour ago for a year; null when OpenSSL fails. The caller
// sets versions and options and frees it with SSL_CTX_free.
SSL_CTX* makeSelfSignedServerContext(const std::string& common_name);

// The bytes of one record carrying text as they would go on the wire of an
// established session, handed back instead of sent (for peers that cut
// records off or drip them); empty when OpenSSL fails. The session's own
// state moves on as if the record went out.
std::string sealTlsRecord(SSL* ssl, const std::string& text);

}  // namespace curalis::testing
