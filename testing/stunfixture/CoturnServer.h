// coturn's turnserver as a real STUN-over-TCP peer: a child process of the
// test with its own scratch folder, listening on two addresses with a
// primary and an alternate port, stopped by pid when the object goes.
#pragma once

#include "TestHarness.h"

#include <memory>
#include <string>
#include <vector>

namespace curalis::testing {

class CoturnServer {
public:
    // launcher: words put in front of the program, such as
    // {"ip", "netns", "exec", name} to run it in another namespace.
    CoturnServer(const std::string& ip1, const std::string& ip2, int port, int alternatePort,
                 const std::vector<std::string>& launcher = {});
    // Empty when the server accepts TCP connections, else why not.
    const std::string& error() const { return error_; }
    const std::string& log() const;

private:
    std::unique_ptr<TempDir> dir_;
    ChildProcess child_;
    std::string error_;
    mutable std::string log_;
};

}  // namespace curalis::testing
