// Property lists from outside: the server list (kldsvrex.plist, XML or
// binary) through the reader the sequencer uses down to every decoded server
// item, the same bytes as the line form of the list, as an Info.plist that a
// bundle reads, and as the Info.plist of an agent application whose version
// the system check reads.
#include "FuzzSupport.h"
#include "model/CuralisData.h"
#include "model/PropertyList.h"
#include "platform/Bundle.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    if (const auto document = CuralisData::parseServerList(bytes)) {
        for (const auto& [code, language] : *document) {
            CuralisData reader;
            reader.plistDataForCuralisData(language);
            CuralisData::rtnNumberOfDataPerGroup(reader.plistDataToCuralisData(language));
        }
    }

    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= bytes.size();) {
        const auto end = bytes.find('\n', start);
        lines.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    CuralisData().changeFileDataToCuralisData(lines);

    const PropertyList list(bytes);
    list.stringForKey("CFBundleShortVersionString");

    static const curalis::fuzz::TempFolder bundleFolder("curalis-plist-fuzz");
    fs::create_directories(bundleFolder.path() / "Resources");
    {
        std::ofstream out(bundleFolder.path() / "Resources" / "Info.plist", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    const curalis::platform::Bundle bundle(bundleFolder.path());
    bundle.shortVersion();
    bundle.developmentRegion();
    return 0;
}
