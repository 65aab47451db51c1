#include "platform/process_info/ProcessInfo.hpp"

#include <unistd.h>

namespace ordax::platform {

std::int64_t activeProcessorCount() {
    // Read afresh at every call; the one caller that asks often (TelemetrySample) keeps the
    // answer for a second itself.
    const long fromSystem = ::sysconf(_SC_NPROCESSORS_ONLN);
    return fromSystem > 0 ? fromSystem : 1;
}

std::int64_t processThermalState() {
    return 0;
}

std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace ordax::platform
