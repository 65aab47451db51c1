#pragma once

#include <string>

#include "shared/Json.hpp"

namespace ordax {

// The one writer of the JSON export files (model.json, machine.json and the
// probe census): every object's keys sorted by their bytes whatever order the
// value holds them in, two-space indentation, "/" escaped as "\/", a whole
// number held as a double written without a fraction, and no trailing
// newline. A non-finite number fails with JSONEncodingError; text that is not
// UTF-8 has each broken sequence replaced.
namespace ExportJSON {

std::string encode(const Json& value);

}  // namespace ExportJSON

}  // namespace ordax
