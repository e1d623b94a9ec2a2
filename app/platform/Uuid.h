// Random (version 4) UUIDs in the usual upper-case text form
// "6F9619FF-8B86-4011-B42D-00C04FC964FF".
#pragma once

#include <string>

namespace curalis::platform {

std::string randomUuidString();

}  // namespace curalis::platform
