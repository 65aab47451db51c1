#include "platform/process_info/ProcessInfo.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace ordax::platform {

std::optional<std::int64_t> processorCountFromList(std::string_view list) {
    while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) {
        list.remove_suffix(1);
    }
    if (list.empty()) {
        return std::nullopt;
    }
    std::int64_t count = 0;
    const char* cursor = list.data();
    const char* const end = list.data() + list.size();
    for (;;) {
        std::int64_t first = 0;
        auto [afterFirst, firstError] = std::from_chars(cursor, end, first);
        if (firstError != std::errc() || first < 0) {
            return std::nullopt;
        }
        std::int64_t last = first;
        cursor = afterFirst;
        if (cursor != end && *cursor == '-') {
            auto [afterLast, lastError] = std::from_chars(cursor + 1, end, last);
            if (lastError != std::errc() || last < first) {
                return std::nullopt;
            }
            cursor = afterLast;
        }
        count += last - first + 1;
        if (cursor == end) {
            return count;
        }
        if (*cursor != ',') {
            return std::nullopt;
        }
        ++cursor;
    }
}

std::int64_t activeProcessorCount() {
    // sysconf opens, reads and closes this list at every call; kept open, it is read again from
    // its start, which has the kernel write it afresh, in one call.
    static const int online = ::open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
    if (online >= 0) {
        char buffer[1024];
        ssize_t got = -1;
        do {
            got = ::pread(online, buffer, sizeof buffer, 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0 && static_cast<std::size_t>(got) < sizeof buffer) {
            if (auto count =
                    processorCountFromList(std::string_view(buffer, static_cast<std::size_t>(got)));
                count && *count > 0) {
                return *count;
            }
        }
    }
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
