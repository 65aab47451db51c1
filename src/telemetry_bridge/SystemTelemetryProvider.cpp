#include "telemetry_bridge/SystemTelemetryProvider.hpp"

#include <algorithm>

#include "platform/process_info/ProcessInfo.hpp"
#include "platform/thread_name/ThreadName.hpp"

namespace ordax {

SystemTelemetryProvider::SystemTelemetryProvider(
    std::shared_ptr<SMCSnapshotSampling> smcSampler,
    std::shared_ptr<PowerManagementSampling> powerManagementSampler, Environment environment)
    : cpuSampler_(environment.cpuCounters ? CPUSampler(std::move(environment.cpuCounters))
                                          : CPUSampler()),
      smcSampler_(std::move(smcSampler)),
      powerManagementSampler_(std::move(powerManagementSampler)),
      clock_(environment.clock ? std::move(environment.clock)
                               : std::make_shared<const SystemClock>()),
      processThermalState_(environment.processThermalState
                               ? std::move(environment.processThermalState)
                               : std::function<std::int64_t()>(&platform::processThermalState)) {}

SystemTelemetryProvider::~SystemTelemetryProvider() {
    stop();
    std::vector<std::jthread> retired;
    {
        std::lock_guard lock(stateMutex_);
        retired.swap(retiredTasks_);
    }
    // Leaving this scope waits for tasks stopped from their own subscribers.
}

void SystemTelemetryProvider::start(std::int64_t intervalMs) {
    std::lock_guard lock(stateMutex_);
    if (timerTask_.joinable()) {
        return;
    }
    // As a double, even the largest count stays a (very long) finite pause.
    const Seconds interval(static_cast<double>(std::max<std::int64_t>(intervalMs, 0)) / 1000.0);
    timerTask_ = std::jthread([this, interval](std::stop_token stop) { run(stop, interval); });
}

void SystemTelemetryProvider::stop() {
    std::jthread task;
    {
        std::lock_guard lock(stateMutex_);
        task = std::move(timerTask_);
        // Under the lock: a task about to begin a sample checks for the request
        // under it too, so once stop has it, no further sample begins.
        task.request_stop();
    }
    if (!task.joinable()) {
        return;
    }
    if (task.get_id() == std::this_thread::get_id()) {
        // Stopped from a subscriber: this very task ends when its sample is
        // done; it cannot wait for itself, so the provider's end waits for it.
        std::lock_guard lock(stateMutex_);
        retiredTasks_.push_back(std::move(task));
        return;
    }
    task.join();
}

std::optional<TelemetrySample> SystemTelemetryProvider::latestSample() {
    std::shared_ptr<const TelemetrySample> latest;
    {
        std::lock_guard lock(stateMutex_);
        latest = sample_;
    }
    if (!latest) {
        return std::nullopt;
    }
    return *latest;
}

void SystemTelemetryProvider::subscribe(SampleCallback callback) {
    std::lock_guard lock(stateMutex_);
    auto more = std::make_shared<Subscribers>(*subscribers_);
    more->push_back(std::move(callback));
    subscribers_ = std::move(more);
}

bool SystemTelemetryProvider::claimTurn(std::stop_token stop) {
    std::unique_lock lock(stateMutex_);
    turnFree_.wait(lock, stop, [this] { return !composing_; });
    if (stop.stop_requested()) {
        return false;
    }
    composing_ = true;
    return true;
}

void SystemTelemetryProvider::releaseTurn() {
    {
        std::lock_guard lock(stateMutex_);
        composing_ = false;
    }
    turnFree_.notify_all();
}

void SystemTelemetryProvider::emitSample() {
    // Without a stop token the wait ends only when the turn is free.
    claimTurn({});
    struct Release {
        SystemTelemetryProvider* provider;
        ~Release() { provider->releaseTurn(); }
    } release{this};
    publish(compose());
}

TelemetrySample SystemTelemetryProvider::compose() {
    const ThermalPressureLevel thermalState = thermalPressureLevelFrom(processThermalState_());
    const double cpuUtilPct = cpuSampler_.cpuUsagePercent();
    SMCSnapshot snapshot = smcSampler_->sample();
    const PowerManagementSample power = powerManagementSampler_->sample();

    TelemetrySample sample;
    sample.timestamp = clock_->now();
    sample.cpuTempC = snapshot.cpuTempC;
    sample.cpuPeakTempC = snapshot.cpuPeakTempC;
    sample.gpuTempC = snapshot.gpuTempC;
    sample.socTempC = snapshot.socTempC;
    sample.cpuUtilPct = cpuUtilPct;
    sample.gpuUtilPct = snapshot.gpuUtilPct;
    sample.eClusterUtilPct = snapshot.eClusterUtilPct;
    sample.pClusterUtilPct = snapshot.pClusterUtilPct;
    // The capacity-normalised loads are the control loop's to fill.
    sample.cpuPowerW = snapshot.cpuPowerW;
    sample.gpuPowerW = snapshot.gpuPowerW;
    sample.totalPowerW = snapshot.totalPowerW;
    sample.eFreqMHz = snapshot.eFreqMHz;
    sample.pFreqMHz = snapshot.pFreqMHz;
    sample.eMaxFreqMHz = snapshot.eMaxFreqMHz;
    sample.pMaxFreqMHz = snapshot.pMaxFreqMHz;
    sample.gpuFreqMHz = snapshot.gpuFreqMHz;
    sample.gpuMaxFreqMHz = snapshot.gpuMaxFreqMHz;
    sample.thermalState = thermalState;
    sample.systemThermalWarning = power.systemThermalWarning;
    sample.cpuSpeedLimitPct = power.cpuSpeedLimitPct;
    sample.cpuAvailableCPUs = power.cpuAvailableCPUs;
    sample.cpuSchedulerLimitPct = power.cpuSchedulerLimitPct;
    sample.graphicsPerformanceLimitPct = power.graphicsPerformanceLimitPct;
    sample.performanceWarningCode = power.performanceWarningCode;
    sample.performanceWarningSupported = power.performanceWarningSupported;
    sample.fanActualRPM = std::move(snapshot.fanActualRPM);
    sample.fanTargetRPM = std::move(snapshot.fanTargetRPM);
    sample.fanMaxRPM = std::move(snapshot.fanMaxRPM);
    sample.experimentalProbes = std::move(snapshot.experimentalProbes);
    return sample;
}

void SystemTelemetryProvider::publish(TelemetrySample composed) {
    auto sample = std::make_shared<const TelemetrySample>(std::move(composed));
    std::shared_ptr<const Subscribers> subscribers;
    {
        std::lock_guard lock(stateMutex_);
        sample_ = sample;
        subscribers = subscribers_;
    }
    // Those who subscribe from a callback get the samples after this one.
    for (const SampleCallback& callback : *subscribers) {
        try {
            callback(*sample);
        } catch (...) {
            // One failing subscriber must neither starve the others nor end
            // the sampling task; it learns nothing here it could act on.
        }
    }
}

void SystemTelemetryProvider::run(std::stop_token stop, Seconds interval) {
    platform::nameCurrentThread("telemetry");
    while (claimTurn(stop)) {
        try {
            publish(compose());
        } catch (...) {
            // The samplers do not fail; should memory run out, the next
            // interval tries again rather than ending the telemetry.
        }
        releaseTurn();
        if (stop.stop_requested()) {
            return;
        }
        clock_->sleepUntil(clock_->monotonicNow() + interval, stop);
    }
}

}  // namespace ordax
