#include "shared/NumberText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ordax {

namespace {

// Beyond 2^53 not every integer is representable, so the decimal form would
// print digits that carry no information; the exponent form takes over there.
constexpr double kLargestPlainMagnitude = 9007199254740992.0;
constexpr double kSmallestPlainMagnitude = 1e-4;

}  // namespace

std::string numberText(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const double magnitude = std::fabs(value);
    const bool exponent = magnitude != 0.0 && (magnitude < kSmallestPlainMagnitude ||
                                               magnitude >= kLargestPlainMagnitude);
    const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    std::string text(buffer, result.ptr);
    if (!exponent && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string fixedText(double value, int digits) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // std::to_chars with a precision writes what "%.*f" writes in the "C" locale; a finite double
    // has at most 309 digits before the point.
    std::string text(std::size_t{312} + static_cast<std::size_t>(std::max(digits, 6)), '\0');
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::fixed, digits);
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));
    return text;
}

}  // namespace ordax
