#pragma once

#include <string>
#include <string_view>

namespace ordax {

// The text without the white space and line breaks at either end: the ASCII
// blanks and controls (tab, line feed, vertical tab, form feed, carriage
// return) and, in UTF-8, next line, the Unicode space separators and the line
// and paragraph separators.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Case mapping of the ASCII letters only; every other byte is kept as it is.
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD (the longest
// broken start of a sequence counts as one).
std::string repairedUTF8(std::string_view bytes);

}  // namespace ordax
