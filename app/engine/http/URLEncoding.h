// Percent-escaping of texts for URLs and queries.
#pragma once

#include <optional>
#include <string>

// Every byte of the UTF-8 text percent-escaped ("%" and two upper-case hex
// digits) except ASCII letters, digits, "-", "_", "." and "~".
std::string URLEncode(const std::string& text);
// Replaces every percent escape by its byte; "+" stays "+". None when an
// escape is malformed or the bytes are not valid UTF-8.
std::optional<std::string> URLDecode(const std::string& text);
