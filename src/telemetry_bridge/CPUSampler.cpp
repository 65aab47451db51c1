/*
 * Turns cumulative host tick counters into a busy percentage by keeping the previous reading and
 * dividing the busy ticks by all ticks passed since.
 */
#include "telemetry_bridge/CPUSampler.hpp"

#include <cstdint>

namespace ordax {

CPUSampler::CPUSampler() : CPUSampler(&platform::hostCPULoadInfo) {}

CPUSampler::CPUSampler(CounterSource source) : source_(std::move(source)) {}

double CPUSampler::cpuUsagePercent() {
    const auto current = source_ ? source_() : std::nullopt;
    if (!current) {
        return 0;
    }
    if (!previousLoadInfo_) {
        previousLoadInfo_ = current;
        return 0;
    }
    // Unsigned 32-bit subtraction is taken modulo 2^32, so a counter that
    // wrapped past 4294967295 still yields the ticks that actually passed.
    auto elapsed = [](std::uint32_t now, std::uint32_t before) {
        return static_cast<double>(static_cast<std::uint32_t>(now - before));
    };
    const double user = elapsed(current->user, previousLoadInfo_->user);
    const double system = elapsed(current->system, previousLoadInfo_->system);
    const double idle = elapsed(current->idle, previousLoadInfo_->idle);
    const double nice = elapsed(current->nice, previousLoadInfo_->nice);
    previousLoadInfo_ = current;

    // Nice ticks count as busy: 30 user, 10 system, 55 idle and 5 nice ticks give 45 of 100, so
    // 45.0. Two equal readings give a total of 0, which must not be divided by.
    const double total = ((user + system) + idle) + nice;
    return total > 0 ? ((user + system) + nice) / total * 100.0 : 0.0;
}

}  // namespace ordax
