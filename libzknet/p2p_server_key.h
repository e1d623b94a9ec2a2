// P2pServerKey: the direct path's TLS server key and self-signed certificate,
// made fresh for each client instance. Peers never verify the server's
// certificate, so any key serves the handshake; a key of our own (rather
// than one whose private half is published) keeps others from impersonating
// the server or reading its sessions.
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

private:
    P2pServerKey() = default;
    std::string certificate_;
    std::string key_;
};
