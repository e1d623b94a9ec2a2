// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 of a text's UTF-8 bytes,
// written as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class ZKHASHModule {
public:
    static std::optional<std::string> EncryptionSHA1(const std::string& text);
    static std::optional<std::string> EncryptionSHA224(const std::string& text);
    static std::optional<std::string> EncryptionSHA256(const std::string& text);
    static std::optional<std::string> EncryptionSHA384(const std::string& text);
    static std::optional<std::string> EncryptionSHA512(const std::string& text);
    // The digest of the algorithm whose output is `length` bytes (20, 28,
    // 32, 48 or 64); none for any other length.
    static std::optional<std::string> EncryptSHA(const std::string& text, std::size_t length);
};
