#pragma once

#include <condition_variable>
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
// subscriber, then pauses for the interval and starts over.
//
// Composing a sample waits on the hardware, so it happens outside the lock
// that guards the provider's state: the latest sample is always at hand, and a
// finished sample replaces it whole, so it is never seen half composed.
// Samples are composed one at a time, and each one's subscribers are all
// called, outside that lock, before the next sample begins.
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
    // negative interval counts as 0 (back to back). The pause is measured on
    // the monotonic clock: setting the date neither stretches nor cuts it.
    void start(std::int64_t intervalMs) override;
    // The task ends at once: a sample being composed finishes, no other
    // follows. The latest sample is kept; start begins a new task.
    void stop() override;
    // Never waits for a sample being composed.
    std::optional<TelemetrySample> latestSample() override;
    // Callbacks run on the thread that composed the sample, in subscription
    // order; a slow one delays the next sample. They may call back into the
    // provider (latestSample, subscribe, stop).
    void subscribe(SampleCallback callback) override;

    // Composes, keeps and hands out one sample.
    void emitSample();

  private:
    using Subscribers = std::vector<SampleCallback>;

    // Waits until no other sample is being composed and claims the turn; false
    // (without the turn) when stop is requested first.
    bool claimTurn(std::stop_token stop);
    void releaseTurn();
    TelemetrySample compose();
    void publish(TelemetrySample sample);
    void run(std::stop_token stop, Seconds interval);

    // Guards everything below it, and is never held while composing or while
    // calling a subscriber.
    std::mutex stateMutex_;
    std::condition_variable_any turnFree_;
    bool composing_ = false;
    std::jthread timerTask_;
    std::vector<std::jthread> retiredTasks_;
    std::shared_ptr<const TelemetrySample> sample_;
    // Replaced, never changed in place, so a sample's delivery works on the
    // list as it was without copying it.
    std::shared_ptr<const Subscribers> subscribers_ = std::make_shared<const Subscribers>();

    // Used only by the one who holds the turn.
    CPUSampler cpuSampler_;
    std::shared_ptr<SMCSnapshotSampling> smcSampler_;
    std::shared_ptr<PowerManagementSampling> powerManagementSampler_;
    std::shared_ptr<const Clock> clock_;
    std::function<std::int64_t()> processThermalState_;
};

}  // namespace ordax
