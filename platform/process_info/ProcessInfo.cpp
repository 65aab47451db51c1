#include "platform/process_info/ProcessInfo.hpp"

#include <unistd.h>

namespace ordax::platform {

std::int64_t activeProcessorCount() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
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
