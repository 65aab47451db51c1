#include "platform/host_cpu_load/HostCPULoad.hpp"

#include <charconv>
#include <fstream>
#include <vector>

namespace ordax::platform {

namespace {

std::uint32_t wrapped(std::uint64_t ticks) {
    return static_cast<std::uint32_t>(ticks);
}

}  // namespace

std::optional<HostCPULoadInfo> hostCPULoadInfoFromProcStat(std::string_view text) {
    // The aggregate line is "cpu" followed by blanks; "cpu0" and later are per processor.
    std::string_view line;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view current = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (current.size() > 3 && current.substr(0, 3) == "cpu" && current[3] == ' ') {
            line = current.substr(3);
            break;
        }
    }
    if (line.empty()) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> fields;
    const char* cursor = line.data();
    const char* end = line.data() + line.size();
    while (cursor < end) {
        while (cursor < end && (*cursor == ' ' || *cursor == '\t' || *cursor == '\r')) {
            ++cursor;
        }
        if (cursor == end) {
            break;
        }
        std::uint64_t value = 0;
        auto [next, error] = std::from_chars(cursor, end, value);
        if (error != std::errc()) {
            return std::nullopt;
        }
        fields.push_back(value);
        cursor = next;
    }
    if (fields.size() < 4) {
        return std::nullopt;
    }
    // Field order: user nice system idle iowait irq softirq steal guest guest_nice.
    auto field = [&](std::size_t index) -> std::uint64_t {
        return index < fields.size() ? fields[index] : 0;
    };
    HostCPULoadInfo info;
    info.user = wrapped(field(0));
    info.nice = wrapped(field(1));
    info.system = wrapped(field(2) + field(5) + field(6));
    info.idle = wrapped(field(3) + field(4));
    return info;
}

std::optional<HostCPULoadInfo> hostCPULoadInfo() {
    std::ifstream file("/proc/stat");
    if (!file) {
        return std::nullopt;
    }
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    return hostCPULoadInfoFromProcStat(line);
}

}  // namespace ordax::platform
