#include "shared/TextTrimming.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ordax {

namespace {

// UTF-8 forms of the non-ASCII white space and line breaks.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space at the start (or the end) of the text, 0 when there is none.
std::size_t edgeSpaceLength(std::string_view text, bool atEnd) {
    if (text.empty()) {
        return 0;
    }
    if (isAsciiSpace(atEnd ? text.back() : text.front())) {
        return 1;
    }
    for (std::string_view space : kWideSpaces) {
        if (atEnd ? text.ends_with(space) : text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    while (std::size_t n = edgeSpaceLength(text, false)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = edgeSpaceLength(text, true)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

std::string asciiUppercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return result;
}

}  // namespace ordax
