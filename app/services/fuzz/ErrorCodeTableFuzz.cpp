// The explanations of the error-code table as the application loads them:
// the fuzzer's bytes are the English strings table of a bundle, which the
// localisation service reads afresh (bundle, language, table file) before
// every three-digit "ERROR_CODE_" key is looked up.
#include "FuzzSupport.h"
#include "localizable.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A bundle and a settings folder of our own, removed when the program ends.
struct Sandbox {
    curalis::fuzz::TempFolder folder{"curalis-strings-fuzz"};
    fs::path table;
    Sandbox()
    {
        const fs::path root = folder.path();
        fs::create_directories(root / "bundle" / "Resources" / "en.lproj");
        fs::create_directories(root / "config");
        table = root / "bundle" / "Resources" / "en.lproj" / "CuralisLocalizable.strings";
        ::setenv("CURALIS_BUNDLE_DIR", (root / "bundle").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("LANGUAGE", "en", 1);
    }
};

const Sandbox& sandbox()
{
    static const Sandbox box;
    return box;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sandbox();  // before anything reads the environment
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(sandbox().table, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    resetLocalizable();
    if (localizableLanguage() != "en")
        std::abort();  // the table under test was not the one loaded
    for (int code = 100; code <= 999; ++code)
        localizable("ERROR_CODE_" + std::to_string(code));
    return 0;
}
