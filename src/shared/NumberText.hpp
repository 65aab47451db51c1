#pragma once

#include <string>

namespace ordax {

// The text the system prints for a 64-bit float in reason texts, error texts
// and CSV cells: the shortest digits that read back to the same value, a whole
// number with ".0" ("45.0"), exponent form below 1e-4 or from 2^53 on
// ("1e-05", "1e+16"), and "nan", "inf", "-inf".
std::string numberText(double value);

// printf-style fixed precision ("%.<digits>f") that never depends on the process locale.
std::string fixedText(double value, int digits);

}  // namespace ordax
