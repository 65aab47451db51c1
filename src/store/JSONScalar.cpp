/*
 * Builds the JSONScalar for a parsed number or text, giving a number its integer form beside the
 * double only when a signed 64-bit integer can hold it.
 */
#include "store/JSONScalar.hpp"

#include <cmath>
#include <limits>

namespace ordax {

JSONScalar JSONScalar::signedInteger(std::int64_t value) {
    return {static_cast<double>(value), value};
}

JSONScalar JSONScalar::unsignedInteger(std::uint64_t value) {
    JSONScalar scalar{static_cast<double>(value), std::nullopt};
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        scalar.integer = static_cast<std::int64_t>(value);
    }
    return scalar;
}

JSONScalar JSONScalar::floating(double value) {
    JSONScalar scalar{value, std::nullopt};
    // The upper bound is exclusive because it equals 2^63, one past the largest signed value; NaN
    // fails the first comparison.
    if (std::trunc(value) == value && value >= -9.2233720368547758e18 &&
        value < 9.2233720368547758e18) {
        scalar.integer = static_cast<std::int64_t>(value);
    }
    return scalar;
}

JSONScalar JSONScalar::string(std::string& value) {
    return {std::nullopt, std::nullopt, &value};
}

}  // namespace ordax
