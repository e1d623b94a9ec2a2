// Every sequencer test runs against a bundle of its own: no strings tables
// (so texts are their keys), the upload test image present.
#include <cstdlib>
#include <filesystem>

#include "TestHarness.h"

namespace {

struct TestBundle {
    curalis::testing::TempDir dir{"curalis-seq-bundle"};
    TestBundle()
    {
        std::filesystem::create_directories(dir / "Resources");
        curalis::testing::writeFile(dir.path() / "Resources" / "kldreset.jpg", std::string("\xff\xd8\xff\xe0", 4));
        ::setenv("CURALIS_BUNDLE_DIR", dir.path().c_str(), 1);
        ::setenv("LANGUAGE", "en", 1);
    }
};

const TestBundle bundle;

}  // namespace
