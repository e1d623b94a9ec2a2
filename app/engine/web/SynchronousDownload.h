// The plain downloads of the upload and update checks: one GET on the
// calling thread with a 5 s time-out. Only a complete answer counts.
#pragma once

#include <optional>
#include <string>

namespace curalis::web {

// The body of `url` when the transfer worked, the status is 200 and the body
// is not empty; none in every other case (also when `url` is none).
std::optional<std::string> synchronousDownload(const std::optional<std::string>& url);

}  // namespace curalis::web
