#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "shared/Clock.hpp"
#include "shared/Protocols.hpp"
#include "telemetry_bridge/CPUSampler.hpp"
#include "telemetry_bridge/PowerManagementSample.hpp"
#include "telemetry_bridge/SMCSnapshot.hpp"

namespace ordax {

// The system's telemetry provider: once started, its own task composes a sample
// from the SMC snapshot, the power-management signals, the CPU load and the
// process thermal state, keeps it as the latest and hands it to every
// subscriber, then pauses for the interval and starts over. Its operations run
// one at a time, so the latest sample is never seen half composed.
class SystemTelemetryProvider final : public TelemetryProvider {
  public:
    struct Environment {
        // Timestamps and the pauses between samples; null: the system clock.
        std::shared_ptr<const Clock> clock;
        // The host's CPU tick counters; empty: this machine's.
        CPUSampler::CounterSource cpuCounters;
        // The process thermal state as the system rates it; empty: the system's.
        std::function<std::int64_t()> processThermalState;
    };

    SystemTelemetryProvider(std::shared_ptr<SMCSnapshotSampling> smcSampler,
                            std::shared_ptr<PowerManagementSampling> powerManagementSampler,
                            Environment environment = {});
    // Stops the task and waits for it to end.
    ~SystemTelemetryProvider() override;
    SystemTelemetryProvider(const SystemTelemetryProvider&) = delete;
    SystemTelemetryProvider& operator=(const SystemTelemetryProvider&) = delete;

    // Samples at once, then again intervalMs after each sample ends, so samples
    // drift by the time each takes. A running provider keeps its interval. A
    // negative interval counts as 0 (back to back).
    void start(std::int64_t intervalMs) override;
    // The task ends at once: a sample being composed finishes, no other
    // follows. The latest sample is kept; start begins a new task.
    void stop() override;
    std::optional<TelemetrySample> latestSample() override;
    // Callbacks run on the provider's task, in subscription order; a slow one
    // delays the next sample. They may call back into the provider.
    void subscribe(SampleCallback callback) override;

    // Composes, keeps and hands out one sample.
    void emitSample();

  private:
    void run(std::stop_token stop, Seconds interval);

    // Recursive so that a subscriber may ask for the latest sample or stop the
    // provider from inside its callback.
    std::recursive_mutex mutex_;
    std::jthread timerTask_;
    std::vector<std::jthread> retiredTasks_;
    std::optional<TelemetrySample> sample_;
    std::vector<SampleCallback> subscribers_;
    CPUSampler cpuSampler_;
    std::shared_ptr<SMCSnapshotSampling> smcSampler_;
    std::shared_ptr<PowerManagementSampling> powerManagementSampler_;
    std::shared_ptr<const Clock> clock_;
    std::function<std::int64_t()> processThermalState_;
};

}  // namespace ordax
