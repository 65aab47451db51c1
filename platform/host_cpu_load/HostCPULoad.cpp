#include "platform/host_cpu_load/HostCPULoad.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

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
    // Only the first seven kinds are used; later ones are read, so that they must be numbers too.
    std::array<std::uint64_t, 7> fields{};
    std::size_t count = 0;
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
        if (count < fields.size()) {
            fields[count] = value;
        }
        ++count;
        cursor = next;
    }
    if (count < 4) {
        return std::nullopt;
    }
    // Field order: user nice system idle iowait irq softirq steal guest guest_nice; kinds the
    // kernel does not list stay 0.
    auto field = [&](std::size_t index) -> std::uint64_t { return fields[index]; };
    HostCPULoadInfo info;
    info.user = wrapped(field(0));
    info.nice = wrapped(field(1));
    info.system = wrapped(field(2) + field(5) + field(6));
    info.idle = wrapped(field(3) + field(4));
    return info;
}

namespace {

// Opened once and read again from its start at every call, which has the kernel write the
// counters afresh: a sample costs one read, and no stream or buffer is built for it. An open
// that failed (all descriptors in use, say) is tried again at the next call, not given up for
// the life of the process; of two threads opening at once, one keeps its descriptor.
int procStatFile() {
    static std::atomic<int> file{-1};
    int current = file.load(std::memory_order_acquire);
    if (current >= 0) {
        return current;
    }
    const int opened = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        return -1;
    }
    if (!file.compare_exchange_strong(current, opened, std::memory_order_acq_rel)) {
        ::close(opened);
        return current;
    }
    return opened;
}

}  // namespace

std::optional<HostCPULoadInfo> hostCPULoadInfo() {
    const int file = procStatFile();
    if (file < 0) {
        return std::nullopt;
    }
    // The aggregate line comes first and is far shorter than this.
    char buffer[2048];
    ssize_t got = -1;
    do {
        got = ::pread(file, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::nullopt;
    }
    // Only whole lines: a line cut by the end of the buffer would read as smaller counters.
    std::string_view text(buffer, static_cast<std::size_t>(got));
    const auto lastLineEnd = text.rfind('\n');
    if (lastLineEnd == std::string_view::npos) {
        return std::nullopt;
    }
    return hostCPULoadInfoFromProcStat(text.substr(0, lastLineEnd + 1));
}

}  // namespace ordax::platform
