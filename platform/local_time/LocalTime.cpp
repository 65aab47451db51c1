#include "platform/local_time/LocalTime.hpp"

#include <time.h>

#include <limits>

namespace ordax::platform {

std::optional<LocalTimeFields> localTimeFields(std::int64_t unixSeconds) {
    if (unixSeconds < std::numeric_limits<time_t>::min() ||
        unixSeconds > std::numeric_limits<time_t>::max()) {
        return std::nullopt;
    }
    const auto seconds = static_cast<time_t>(unixSeconds);
    // The reentrant form: the plain one fills one buffer shared by every thread.
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return std::nullopt;
    }
    return LocalTimeFields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace ordax::platform
