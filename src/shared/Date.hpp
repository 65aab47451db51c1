#pragma once

#include <chrono>

namespace ordax {

// A point in time with the full precision of a 64-bit float of seconds, as the
// records carry it. JSON writes it as seconds since 2001-01-01 UTC, the
// capture database as seconds since 1970-01-01 UTC.
using Seconds = std::chrono::duration<double>;
using Date = std::chrono::time_point<std::chrono::system_clock, Seconds>;

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double kReferenceDateOffsetSeconds = 978307200.0;

constexpr double unixSeconds(Date date) {
    return date.time_since_epoch().count();
}
constexpr Date dateFromUnixSeconds(double seconds) {
    return Date(Seconds(seconds));
}
constexpr double referenceSeconds(Date date) {
    return unixSeconds(date) - kReferenceDateOffsetSeconds;
}
constexpr Date dateFromReferenceSeconds(double seconds) {
    return dateFromUnixSeconds(seconds + kReferenceDateOffsetSeconds);
}

inline Date dateNow() {
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

}  // namespace ordax
