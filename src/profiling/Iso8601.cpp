/*
 * Prints a time as UTC text through one shared formatter, which rounds to whole milliseconds,
 * limits the range, splits the count into day and time of day, and adds the fraction only on
 * request.
 */
#include "profiling/Iso8601.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ordax::Iso8601 {

namespace {

// Years 0 to 9999 keep the four-digit form; times outside them print at the nearest end.
constexpr double kEarliestUnixMilliseconds = -62167219200000.0;
constexpr double kLatestUnixMilliseconds = 253402300799999.0;

std::string format(double unixSeconds, bool milliseconds) {
    // Rounding comes before the split so that a carry reaches every field: 1.9996 s becomes 2000
    // ms and prints second 02, not 01.
    double rounded = std::round(unixSeconds * 1000.0);
    // NaN would pass through the clamp and make the integer cast undefined. It fails the
    // comparison with zero, so it prints as the earliest time, like negative infinity.
    if (!std::isfinite(rounded)) {
        rounded = rounded > 0 ? kLatestUnixMilliseconds : kEarliestUnixMilliseconds;
    }
    rounded = std::clamp(rounded, kEarliestUnixMilliseconds, kLatestUnixMilliseconds);
    const auto sinceEpoch = std::chrono::milliseconds(static_cast<std::int64_t>(rounded));
    // Floor, not truncation, keeps the time of day non-negative before 1970: -1 ms falls on
    // 1969-12-31 at 23:59:59.999.
    const auto day = std::chrono::floor<std::chrono::days>(sinceEpoch);
    const std::chrono::year_month_day date{std::chrono::sys_days(day)};
    const std::chrono::hh_mm_ss<std::chrono::milliseconds> time(sinceEpoch - day);

    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    time.hours().count(), time.minutes().count(), time.seconds().count());
    if (milliseconds) {
        text += fmt::format(".{:03}", time.subseconds().count());
    }
    text += 'Z';
    return text;
}

}  // namespace

std::string wholeSeconds(double unixSeconds) {
    return format(unixSeconds, false);
}

std::string wholeSeconds(Date date) {
    return format(unixSeconds(date), false);
}

std::string withMilliseconds(Date date) {
    return format(unixSeconds(date), true);
}

}  // namespace ordax::Iso8601
