#pragma once

#include <cstdint>
#include <optional>

// The calendar and clock fields of a moment as the user's own time zone shows it. Every
// implementation provides them for a moment given in whole seconds since 1970-01-01 UTC, safe to
// call from any thread at once, and nothing for a moment the system cannot represent. (Times in
// UTC need no stand-in: <chrono> has the calendar.)
namespace ordax::platform {

struct LocalTimeFields {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

std::optional<LocalTimeFields> localTimeFields(std::int64_t unixSeconds);

}  // namespace ordax::platform
