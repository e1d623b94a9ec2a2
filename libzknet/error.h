// The exception of the byte buffer and the packet classes: one formatted
// message of at most 999 characters.
#pragma once

#include <exception>

class Error : public std::exception {
public:
    // Formats the message printf-style; longer texts are cut to 999 characters.
    explicit Error(char const* format, ...) __attribute__((format(printf, 2, 3)));
    const char* what() const noexcept override { return message_; }

private:
    char message_[1000];
};
