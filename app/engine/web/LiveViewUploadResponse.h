// Reads the live-view image service's answer <DATA><RESULT/><STOP/></DATA>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct LiveViewUploadResponseParam {
    std::int64_t result = 0;
    bool isStop = false;
};

class LiveViewUploadResponse {
public:
    // None unless DATA holds a non-empty RESULT and a non-empty STOP.
    std::optional<LiveViewUploadResponseParam> parseData(const std::optional<std::string>& text) const;
};
