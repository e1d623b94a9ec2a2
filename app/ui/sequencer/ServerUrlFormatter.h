// How a server host becomes visible text in the window: the first label,
// eight asterisks, and the last label unless that is "com". Log files never
// pass through here.
#pragma once

#include <string>

class ServerUrlFormatter {
public:
    // Masks a host as it stands in the server list (no port). Empty labels
    // (leading, trailing or doubled dots) are ignored; an input without any
    // label gives an empty text.
    static std::string formattingUrl(const std::string& url);
};
