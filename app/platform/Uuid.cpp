/*
 * Makes a random version-4 UUID string. It fills 16 bytes from getrandom and falls back to
 * std::random_device if it gets fewer. It then sets the version and variant bits and prints the
 * bytes as upper-case hex in 8-4-4-4-12 groups.
 */
#include "Uuid.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <sys/random.h>

namespace curalis::platform {

std::string randomUuidString()
{
    std::uint8_t b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Any shortfall replaces all 16 bytes from the device, not only the missing ones.
    if (got < sizeof b) {
        std::random_device device;  // getrandom unavailable: the library's own source
        for (auto& byte : b) {
            byte = static_cast<std::uint8_t>(device());
        }
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits and 4 dashes make 36 characters, plus the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return text;
}

}  // namespace curalis::platform
