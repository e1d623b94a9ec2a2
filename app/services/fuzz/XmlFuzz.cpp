// libFuzzer target: the XML reader on arbitrary bytes, with and without a
// parent, then the lookups on what it found.
#include "XMLParser.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto xml = XMLParser::initWithXMLData(bytes);
    if (xml.loadXmlWithParent(std::nullopt)) {
        for (const auto& [name, value] : xml.getAllData()) {
            xml.getDataForParent(name);
            xml.getDataForKey(name, std::nullopt);
        }
    }
    auto strict = XMLParser::initWithXMLData(bytes);
    strict.loadXMLWithOption(0, std::string("R"));
    return 0;
}
