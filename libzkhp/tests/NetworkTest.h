// Tests that need addresses of their own run in a fresh network namespace
// with a dummy interface; where namespaces are not permitted they are skipped
// with the reason.
#pragma once

#include "NetNamespace.h"

#include <gtest/gtest.h>

namespace zkhptest {

// The address every namespace of these tests gives its dummy interface: the
// only private candidate the library finds there.
inline const char* const kHostAddress = "198.51.100.1";

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string error = curalis::testing::enterPrivateNetwork({std::string(kHostAddress) + "/24"});
        if (!error.empty())
            GTEST_SKIP() << "SKIPPED: " << error;
    }
};

}  // namespace zkhptest
