#include "ServerUrlFormatter.h"

#include <vector>

std::string ServerUrlFormatter::formattingUrl(const std::string& url)
{
    std::vector<std::string> labels;
    std::string::size_type start = 0;
    while (start <= url.size()) {
        auto dot = url.find('.', start);
        if (dot == std::string::npos)
            dot = url.size();
        if (dot > start)
            labels.push_back(url.substr(start, dot - start));
        start = dot + 1;
    }
    // An item whose address did not decode arrives empty; there is nothing
    // to show of it.
    if (labels.empty())
        return {};

    static const std::string stars = "********";
    if (labels.back() == "com")
        return labels.front() + stars;
    return labels.front() + stars + labels.back();
}
