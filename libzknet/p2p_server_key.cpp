/*
 * Makes the key and certificate this instance shows on the direct path. A CTR-DRBG seeded from the
 * entropy source generates a P-256 key, then a self-signed X.509 v3 certificate for it, and both
 * are kept as PEM text along with the certificate's SHA-256 in hex. All TLS library contexts live
 * in one Contexts object, whose destructor frees them on every return path. Any failing step sets
 * *error to the step's name plus the library's message and returns null. The private key text is
 * wiped from the scratch buffer and again in the destructor.
 */
#include "p2p_server_key.h"

#include <ctime>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

namespace {

// "YYYYMMDDhhmmss" in UTC, as the certificate writer takes it.
std::string CertificateTime(std::time_t when)
{
    // gmtime_r gives UTC rather than local time; the 16-byte buffer holds the 14 digits and the
    // terminating zero.
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return text;
}

std::string Describe(const char* step, int code)
{
    // The buffer starts zeroed and strerror gets one byte less than its size, so the text always
    // stays terminated.
    char text[128] = {0};
    mbedtls_strerror(code, text, sizeof text - 1);
    return std::string(step) + " failed: " + text;
}

// The TLS library's contexts of one key generation, freed in every case.
struct Contexts {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509write_cert certificate;
    mbedtls_mpi serial;
    mbedtls_x509_crt parsed;
    // Every context is initialized before any step runs, so the destructor can free all of them
    // even when seeding fails first.
    Contexts()
    {
        mbedtls_x509_crt_init(&parsed);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_pk_init(&key);
        mbedtls_x509write_crt_init(&certificate);
        mbedtls_mpi_init(&serial);
    }
    ~Contexts()
    {
        mbedtls_x509_crt_free(&parsed);
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&certificate);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

}  // namespace

P2pServerKey::~P2pServerKey()
{
    // Wipes the private key's PEM text before the string's memory is released.
    if (!key_.empty())
        mbedtls_platform_zeroize(key_.data(), key_.size());
}

std::shared_ptr<const P2pServerKey> P2pServerKey::Make(std::string* error)
{
    Contexts c;
    static const unsigned char kPersonalization[] = "zknet_p2p_server_key";
    // sizeof minus one leaves the literal's terminating zero out of the personalization.
    int r = mbedtls_ctr_drbg_seed(&c.drbg, mbedtls_entropy_func, &c.entropy, kPersonalization,
                                  sizeof kPersonalization - 1);
    if (r != 0) {
        *error = Describe("mbedtls_ctr_drbg_seed", r);
        return nullptr;
    }
    // The pk context must be set up as an EC key before mbedtls_pk_ec can hand its keypair to the
    // generator.
    r = mbedtls_pk_setup(&c.key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (r == 0)
        r = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(c.key), mbedtls_ctr_drbg_random, &c.drbg);
    if (r != 0) {
        *error = Describe("key generation", r);
        return nullptr;
    }
    const std::time_t now = std::time(nullptr);
    // Validity starts one day before now, so a peer whose clock runs up to a day behind still
    // accepts it, and it ends 366 days after now.
    const std::string not_before = CertificateTime(now - 24 * 3600);
    const std::string not_after = CertificateTime(now + 366 * 24 * 3600);
    mbedtls_x509write_crt_set_version(&c.certificate, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&c.certificate, MBEDTLS_MD_SHA256);
    // The same key as subject and issuer makes the certificate self-signed.
    mbedtls_x509write_crt_set_subject_key(&c.certificate, &c.key);
    mbedtls_x509write_crt_set_issuer_key(&c.certificate, &c.key);
    r = mbedtls_x509write_crt_set_subject_name(&c.certificate, "CN=zknet direct path");
    if (r == 0)
        r = mbedtls_x509write_crt_set_issuer_name(&c.certificate, "CN=zknet direct path");
    if (r == 0)
        r = mbedtls_mpi_fill_random(&c.serial, 16, mbedtls_ctr_drbg_random, &c.drbg);
    if (r == 0)
        r = mbedtls_mpi_set_bit(&c.serial, 127, 0);  // a positive serial
    if (r == 0)
        r = mbedtls_x509write_crt_set_serial(&c.certificate, &c.serial);
    if (r == 0)
        r = mbedtls_x509write_crt_set_validity(&c.certificate, not_before.c_str(), not_after.c_str());
    if (r != 0) {
        *error = Describe("certificate fields", r);
        return nullptr;
    }
    // One 4096-byte buffer holds first the certificate PEM and then the key PEM.
    unsigned char buffer[4096];
    r = mbedtls_x509write_crt_pem(&c.certificate, buffer, sizeof buffer, mbedtls_ctr_drbg_random, &c.drbg);
    if (r != 0) {
        *error = Describe("mbedtls_x509write_crt_pem", r);
        return nullptr;
    }
    std::shared_ptr<P2pServerKey> made(new P2pServerKey());
    made->certificate_.assign(reinterpret_cast<const char*>(buffer));
    // The terminating zero is stored and counted in size(), because the TLS library's PEM parser
    // needs it within the given length.
    made->certificate_.push_back('\0');
    r = mbedtls_pk_write_key_pem(&c.key, buffer, sizeof buffer);
    if (r != 0) {
        // The buffer may hold part of the key, so it is wiped on this failure too.
        mbedtls_platform_zeroize(buffer, sizeof buffer);
        *error = Describe("mbedtls_pk_write_key_pem", r);
        return nullptr;
    }
    made->key_.assign(reinterpret_cast<const char*>(buffer));
    made->key_.push_back('\0');
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    // The hash of the DER form the handshake sends: read back from the PEM
    // text, since each signing of the certificate differs.
    r = mbedtls_x509_crt_parse(&c.parsed, reinterpret_cast<const unsigned char*>(made->certificate_.data()),
                               made->certificate_.size());
    unsigned char digest[32];
    if (r == 0)
        r = mbedtls_sha256_ret(c.parsed.raw.p, c.parsed.raw.len, digest, 0);
    if (r != 0) {
        *error = Describe("certificate hash", r);
        return nullptr;
    }
    static const char kHex[] = "0123456789abcdef";
    // Each byte becomes two lower-case digits, high nibble first: 0x3a gives "3a", so 32 bytes
    // give 64 digits.
    for (unsigned char byte : digest) {
        made->certificate_sha256_.push_back(kHex[byte >> 4]);
        made->certificate_sha256_.push_back(kHex[byte & 0xF]);
    }
    return made;
}
