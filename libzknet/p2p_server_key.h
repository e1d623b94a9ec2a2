// P2pServerKey: the key and self-signed certificate a client instance shows
// on the direct path, made fresh for each instance: as the TLS server, and
// as the TLS client when the server asks for a certificate. Its SHA-256 goes
// to the peer in the candidate text, so that the peer can tell the instance
// from whoever else answers at a dialled address; a key of our own (rather
// than one whose private half is published) keeps others from impersonating
// it or reading its sessions.
#pragma once

#include <memory>
#include <string>

class P2pServerKey {
public:
    ~P2pServerKey();
    P2pServerKey(const P2pServerKey&) = delete;
    P2pServerKey& operator=(const P2pServerKey&) = delete;

    // A new P-256 key with a certificate signed by itself; null (and *error
    // set) when the TLS library could not make one.
    static std::shared_ptr<const P2pServerKey> Make(std::string* error);

    // PEM texts, each with its terminating zero counted in size().
    const std::string& certificate() const { return certificate_; }
    const std::string& key() const { return key_; }
    // SHA-256 of the certificate's DER form, 64 lower-case hex digits.
    const std::string& certificate_sha256() const { return certificate_sha256_; }

private:
    P2pServerKey() = default;
    std::string certificate_;
    std::string key_;
    std::string certificate_sha256_;
};
