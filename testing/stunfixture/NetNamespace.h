// Network namespaces for tests that need addresses of their own: the calling
// thread (and every thread and child it starts afterwards) moves into a fresh
// namespace whose only traffic is what the test makes there.
#pragma once

#include <string>
#include <vector>

namespace curalis::testing {

// Enters a new network namespace, brings lo up and adds a dummy interface
// "zk0" (a veth end where the kernel has no dummy driver) holding the given
// addresses ("198.51.100.1/24"). Empty on success,
// else why it could not be done (no privilege for namespaces, no ip tool).
std::string enterPrivateNetwork(const std::vector<std::string>& addresses);

// Runs "ip" with the arguments; empty on success, else its failure.
std::string runIp(const std::vector<std::string>& args);

}  // namespace curalis::testing
