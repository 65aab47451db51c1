#pragma once

#include <string>

#include "shared/Date.hpp"

namespace ordax {

// ISO 8601 date-times in UTC with the letter Z, as the exports and the
// service's events print them. Times are taken to the nearest millisecond
// first, so float noise below that never moves a printed second.
namespace Iso8601 {

// "2026-03-25T02:24:33Z": the fraction of a second is dropped.
std::string wholeSeconds(double unixSeconds);
std::string wholeSeconds(Date date);

// "2026-03-25T02:24:33.512Z".
std::string withMilliseconds(Date date);

}  // namespace Iso8601

}  // namespace ordax
