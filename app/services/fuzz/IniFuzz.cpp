// libFuzzer target: the INI reader on arbitrary file contents, then every
// getter on every key it found.
#include "INIManager.h"

#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("ini-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    INIManager ini("/proc/self/fd/" + std::to_string(fd));
    ini.loadINI();
    for (const auto& [section, keys] : ini.getAllData()) {
        for (const auto& [key, value] : keys) {
            ini.getIntForKey(key, section, 0);
            ini.getBoolForKey(key, section, false);
            ini.getStringForKey(key, section, "");
        }
    }
    INIManager::splitINIItem(std::string(reinterpret_cast<const char*>(data), size));
    ::close(fd);
    return 0;
}
