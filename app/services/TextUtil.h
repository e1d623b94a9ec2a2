// Text helpers shared by the services: trimming (white space as the readers
// understand it: ASCII blanks and line breaks plus the Unicode space and line
// separator characters), a strict UTF-8 validity test, lower-case hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace curalis::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Removes white space and line breaks at both ends (ASCII space, tab, CR, LF,
// VT, FF, and the Unicode spaces such as U+00A0, U+2028, U+3000).
std::string trimWhitespaceAndNewlines(std::string_view text);

// Removes only blanks and tabs at both ends.
std::string trimBlanks(std::string_view text);

// Skips ASCII white space at the front.
std::string_view skipLeadingSpace(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string lowerHex(const unsigned char* bytes, std::size_t length);

// How much of a text from outside (a server's answer, a library's line) a
// log line carries.
inline constexpr std::size_t kLogTextLimit = 2048;

// A text from outside made fit for one log line: control characters (C0,
// DEL, C1) and the Unicode line and paragraph separators become escapes
// ("\n", "\r", "\t", "\x1b", "\u0085", "\u2028"), as do bytes that are
// not UTF-8 ("\xff"); everything else stays as it is. At most `limit`
// bytes of that are kept, never half a character or half an escape; a text
// cut short ends in "...(<n> bytes)" with its whole length. So one line in
// is one line out, and no peer decides how long a log line gets.
std::string forLogLine(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace curalis::text
