#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "policy/PolicyMath.hpp"

// Arithmetic shared by the fan policy's source files.
namespace ordax::policy_math {

// x divided by s, or by the floor f when s is below it (or not a number).
inline double per(double x, double s, double f) {
    return s >= f ? x / s : x / f;
}

// Raised to 0 when negative.
inline double nonNegative(double x) {
    return x < 0 ? 0 : x;
}

// A weight map holds a handful of entries; scanning them spares building a key
// string on every lookup.
inline std::optional<double> lookup(const std::map<std::string, double>& map,
                                    std::string_view key) {
    for (const auto& [name, value] : map) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace ordax::policy_math
