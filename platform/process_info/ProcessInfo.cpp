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

}  // namespace ordax::platform
