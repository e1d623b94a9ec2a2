// The strings-table reader on arbitrary file contents (UTF-8, or UTF-16
// after a byte-order mark), then a lookup.
#include "StringsTable.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto table = curalis::platform::StringsTable::parse(text);
    table.lookup("ERROR_CODE_101");
    table.error();
    return 0;
}
