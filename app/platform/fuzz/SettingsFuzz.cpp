// The settings file (settings.json) on arbitrary contents: read at start-up,
// a value written back and read again. Whatever the file held, the program
// must neither crash nor lose what it wrote; the same bytes also go through
// the JSON reader every reader of JSON text from outside uses.
#include "FuzzSupport.h"
#include "Nesting.h"
#include "Settings.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

using namespace curalis::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parseJson(text);
    if (!value.is_discarded()) {
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const nlohmann::json copy = value;
        if (copy != value)
            std::abort();
    }

    static const curalis::fuzz::TempFolder folder("curalis-settings-fuzz");
    const auto file = folder.path() / "settings.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    Settings settings(file);
    settings.preferredLanguages();
    settings.stringList("AppleLanguages");
    if (!settings.setString("fuzzWritten", "yes"))
        std::abort();
    settings.reload();
    if (settings.string("fuzzWritten") != "yes")
        std::abort();
    return 0;
}
