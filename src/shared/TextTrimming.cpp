#include "shared/TextTrimming.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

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

constexpr std::string_view kReplacementCharacter = "\uFFFD";

// Bounds of the first continuation byte after a lead byte; the later ones are
// always 0x80...0xBF. These bounds leave out overlong forms, surrogates and
// code points above U+10FFFF.
struct LeadByte {
    int continuations;
    unsigned char firstLow;
    unsigned char firstHigh;
};

std::optional<LeadByte> leadByte(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) {
        return LeadByte{1, 0x80, 0xBF};
    }
    if (b == 0xE0) {
        return LeadByte{2, 0xA0, 0xBF};
    }
    if (b == 0xED) {
        return LeadByte{2, 0x80, 0x9F};
    }
    if (b >= 0xE1 && b <= 0xEF) {
        return LeadByte{2, 0x80, 0xBF};
    }
    if (b == 0xF0) {
        return LeadByte{3, 0x90, 0xBF};
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return LeadByte{3, 0x80, 0xBF};
    }
    if (b == 0xF4) {
        return LeadByte{3, 0x80, 0x8F};
    }
    return std::nullopt;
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

// Replaces the longest broken start of a sequence with one U+FFFD, so that a
// truncated character costs one replacement and the next valid one survives.
std::string repairedUTF8(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            result.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const auto lead = leadByte(b);
        if (!lead) {
            result.append(kReplacementCharacter);
            ++i;
            continue;
        }
        std::size_t length = 1;
        for (int k = 0; k < lead->continuations && i + length < bytes.size(); ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + length]);
            const unsigned char low = k == 0 ? lead->firstLow : 0x80;
            const unsigned char high = k == 0 ? lead->firstHigh : 0xBF;
            if (c < low || c > high) {
                break;
            }
            ++length;
        }
        if (length == static_cast<std::size_t>(lead->continuations) + 1) {
            result.append(bytes.substr(i, length));
        } else {
            result.append(kReplacementCharacter);
        }
        i += length;
    }
    return result;
}

}  // namespace ordax
