/*
 * Makes TLS material for tests entirely in memory. makeSelfSignedServerContext creates a P-256 key
 * and a certificate signed by that same key, then loads both into a new server context.
 * sealTlsRecord captures the bytes of one record by pointing an established session's writes at a
 * memory BIO for a single SSL_write.
 */
#include "SelfSignedTls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace curalis::testing {

SSL_CTX* makeSelfSignedServerContext(const std::string& common_name)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = key != nullptr && cert != nullptr && ctx != nullptr;
    if (ok) {
        // Version value 2 is X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0);
        // Setting the issuer to the subject makes the certificate self-signed.
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    // The context takes its own references, so these are released on success as well.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The record goes to a memory BIO in place of the socket for the moment.
std::string sealTlsRecord(SSL* ssl, const std::string& text)
{
    BIO* socket_bio = SSL_get_wbio(ssl);
    BIO* memory = BIO_new(BIO_s_mem());
    if (socket_bio == nullptr || memory == nullptr) {
        BIO_free(memory);
        return {};
    }
    // SSL_set0_wbio releases the BIO it replaces. The extra reference keeps the socket BIO alive
    // so it can be put back.
    BIO_up_ref(socket_bio);
    SSL_set0_wbio(ssl, memory);
    std::string record;
    if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size())) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(memory, &data);
        record.assign(data, static_cast<size_t>(n));
    }
    // Putting the socket BIO back releases the memory BIO, so the record has to be copied out
    // before this.
    SSL_set0_wbio(ssl, socket_bio);
    return record;
}

}  // namespace curalis::testing
