#pragma once

#include <chrono>

namespace ordax {

// A point in time with the full precision of a 64-bit float of seconds, as the
// records carry it. JSON writes it as seconds since 2001-01-01 UTC, the
// capture database as seconds since 1970-01-01 UTC.
//
// The count is kept on the 2001 epoch, the one JSON uses, so a JSON round trip
// gives back exactly the value written; the 1970 form is computed on the way
// to and from the database.
using Seconds = std::chrono::duration<double>;

struct ReferenceDateClock {
    using duration = Seconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ReferenceDateClock>;
    static constexpr bool is_steady = false;
};

using Date = ReferenceDateClock::time_point;

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double kReferenceDateOffsetSeconds = 978307200.0;

constexpr double referenceSeconds(Date date) {
    return date.time_since_epoch().count();
}
constexpr Date dateFromReferenceSeconds(double seconds) {
    return Date(Seconds(seconds));
}
constexpr double unixSeconds(Date date) {
    return referenceSeconds(date) + kReferenceDateOffsetSeconds;
}
constexpr Date dateFromUnixSeconds(double seconds) {
    return dateFromReferenceSeconds(seconds - kReferenceDateOffsetSeconds);
}

inline Date dateNow() {
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return dateFromUnixSeconds(std::chrono::duration_cast<Seconds>(sinceUnixEpoch).count());
}

}  // namespace ordax
