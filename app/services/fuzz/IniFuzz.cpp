// libFuzzer target: the INI reader on arbitrary file contents, then every
// getter on every key it found.
#include "FuzzSupport.h"
#include "INIManager.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const curalis::fuzz::MemoryFile file(data, size);
    INIManager ini(file.path());
    ini.loadINI();
    for (const auto& [section, keys] : ini.getAllData()) {
        for (const auto& [key, value] : keys) {
            ini.getIntForKey(key, section, 0);
            ini.getBoolForKey(key, section, false);
            ini.getStringForKey(key, section, "");
        }
    }
    INIManager::splitINIItem(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
