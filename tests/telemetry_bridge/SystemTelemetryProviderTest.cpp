#include "telemetry_bridge/SystemTelemetryProvider.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"
#include "telemetry_bridge/IOReportSampler.hpp"
#include "telemetry_bridge/NativePowerManagementSampler.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken provider ever waits this long.
constexpr auto kPatience = std::chrono::seconds(60);
// How long an answer that must not wait for a sample may take, at most, on a
// loaded computer; a provider that waits for the sample takes longer.
constexpr auto kAtHand = std::chrono::seconds(5);

class FixedSnapshot final : public SMCSnapshotSampling {
  public:
    explicit FixedSnapshot(SMCSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
    SMCSnapshot sample() override {
        ++calls;
        return snapshot_;
    }
    std::atomic<int> calls = 0;

  private:
    SMCSnapshot snapshot_;
};

class FixedPowerManagement final : public PowerManagementSampling {
  public:
    explicit FixedPowerManagement(PowerManagementSample sample) : sample_(sample) {}
    PowerManagementSample sample() override { return sample_; }

  private:
    PowerManagementSample sample_;
};

// Collects what a subscriber receives and lets the test wait for a count.
class Deliveries {
  public:
    TelemetryProvider::SampleCallback callback() {
        return [this](const TelemetrySample& sample) {
            std::lock_guard lock(mutex_);
            samples_.push_back(sample);
            arrived_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, kPatience, [&] { return samples_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<TelemetrySample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<TelemetrySample> samples_;
};

SMCSnapshot distinctSnapshot() {
    SMCSnapshot snapshot;
    snapshot.cpuTempC = 61;
    snapshot.cpuPeakTempC = 72;
    snapshot.gpuTempC = 53;
    snapshot.socTempC = 61.5;
    snapshot.gpuUtilPct = 44;
    snapshot.eClusterUtilPct = 12;
    snapshot.pClusterUtilPct = 88;
    snapshot.cpuPowerW = 9.5;
    snapshot.gpuPowerW = 4.25;
    snapshot.totalPowerW = 17;
    snapshot.eFreqMHz = 1284;
    snapshot.pFreqMHz = 3204;
    snapshot.eMaxFreqMHz = 2424;
    snapshot.pMaxFreqMHz = 3504;
    snapshot.gpuFreqMHz = 968;
    snapshot.gpuMaxFreqMHz = 1398;
    snapshot.experimentalProbes.anePowerW = 0.75;
    snapshot.experimentalProbes.rawSMCTemperaturesC = {{"Tp0P", 61}};
    snapshot.fanActualRPM = {2100, 2200};
    snapshot.fanTargetRPM = {2000, 2300};
    snapshot.fanMaxRPM = {5800, 6100};
    return snapshot;
}

// A provider over fixed samplers, scripted CPU counters and a manual clock.
struct FakeMachine {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FixedSnapshot> smc = std::make_shared<FixedSnapshot>(distinctSnapshot());
    PowerManagementSample power;
    std::int64_t thermalState = 0;
    std::deque<platform::HostCPULoadInfo> counters;

    std::unique_ptr<SystemTelemetryProvider> provider() {
        return std::make_unique<SystemTelemetryProvider>(
            smc, std::make_shared<FixedPowerManagement>(power),
            SystemTelemetryProvider::Environment{
                clock,
                [this]() -> std::optional<platform::HostCPULoadInfo> {
                    if (counters.empty()) {
                        return platform::HostCPULoadInfo{};
                    }
                    auto next = counters.front();
                    counters.pop_front();
                    return next;
                },
                [this] { return thermalState; }});
    }

    // Running at 250 ms, its first sample delivered.
    std::unique_ptr<SystemTelemetryProvider> running(Deliveries& deliveries) {
        auto started = provider();
        started->subscribe(deliveries.callback());
        started->start(250);
        EXPECT_TRUE(deliveries.waitFor(1));
        return started;
    }
};

TEST(SystemTelemetryProvider, ComposesEveryFieldFromItsSamplers) {
    FakeMachine machine;
    machine.power.systemThermalWarning = SystemThermalWarningLevel::warning;
    machine.power.cpuSpeedLimitPct = 80;
    machine.power.cpuAvailableCPUs = 10;
    machine.power.cpuSchedulerLimitPct = 90;
    machine.power.graphicsPerformanceLimitPct = 70;
    machine.power.performanceWarningCode = 2;
    machine.power.performanceWarningSupported = true;
    machine.thermalState = 2;
    machine.counters = {{1000, 2000, 3000, 0}, {1100, 2050, 3850, 0}};
    auto provider = machine.provider();

    EXPECT_FALSE(provider->latestSample().has_value());
    provider->emitSample();
    EXPECT_EQ(provider->latestSample()->cpuUtilPct, 0) << "the first CPU reading only primes";
    machine.clock->advance(Seconds(1.5));
    provider->emitSample();
    const TelemetrySample sample = *provider->latestSample();
    const SMCSnapshot snapshot = distinctSnapshot();

    EXPECT_EQ(sample.timestamp, machine.clock->now());
    EXPECT_EQ(sample.cpuTempC, snapshot.cpuTempC);
    EXPECT_EQ(sample.cpuPeakTempC, snapshot.cpuPeakTempC);
    EXPECT_EQ(sample.gpuTempC, snapshot.gpuTempC);
    EXPECT_EQ(sample.socTempC, snapshot.socTempC);
    EXPECT_DOUBLE_EQ(sample.cpuUtilPct, 15);
    EXPECT_EQ(sample.gpuUtilPct, snapshot.gpuUtilPct);
    EXPECT_EQ(sample.eClusterUtilPct, snapshot.eClusterUtilPct);
    EXPECT_EQ(sample.pClusterUtilPct, snapshot.pClusterUtilPct);
    EXPECT_FALSE(sample.cpuCapacityUtilPct.has_value());
    EXPECT_FALSE(sample.gpuCapacityUtilPct.has_value());
    EXPECT_EQ(sample.cpuPowerW, snapshot.cpuPowerW);
    EXPECT_EQ(sample.gpuPowerW, snapshot.gpuPowerW);
    EXPECT_EQ(sample.totalPowerW, snapshot.totalPowerW);
    EXPECT_EQ(sample.eFreqMHz, snapshot.eFreqMHz);
    EXPECT_EQ(sample.pFreqMHz, snapshot.pFreqMHz);
    EXPECT_EQ(sample.eMaxFreqMHz, snapshot.eMaxFreqMHz);
    EXPECT_EQ(sample.pMaxFreqMHz, snapshot.pMaxFreqMHz);
    EXPECT_EQ(sample.gpuFreqMHz, snapshot.gpuFreqMHz);
    EXPECT_EQ(sample.gpuMaxFreqMHz, snapshot.gpuMaxFreqMHz);
    EXPECT_EQ(sample.thermalState, ThermalPressureLevel::serious);
    EXPECT_EQ(sample.systemThermalWarning, SystemThermalWarningLevel::warning);
    EXPECT_EQ(sample.cpuSpeedLimitPct, 80);
    EXPECT_EQ(sample.cpuAvailableCPUs, 10);
    EXPECT_EQ(sample.cpuSchedulerLimitPct, 90);
    EXPECT_EQ(sample.graphicsPerformanceLimitPct, 70);
    EXPECT_EQ(sample.performanceWarningCode, 2);
    EXPECT_TRUE(sample.performanceWarningSupported);
    EXPECT_EQ(sample.fanActualRPM, snapshot.fanActualRPM);
    EXPECT_EQ(sample.fanTargetRPM, snapshot.fanTargetRPM);
    EXPECT_EQ(sample.fanMaxRPM, snapshot.fanMaxRPM);
    ASSERT_TRUE(sample.experimentalProbes.has_value());
    EXPECT_EQ(*sample.experimentalProbes, snapshot.experimentalProbes);
}

TEST(SystemTelemetryProvider, ProcessThermalStates) {
    const std::pair<std::int64_t, ThermalPressureLevel> cases[] = {
        {0, ThermalPressureLevel::nominal}, {1, ThermalPressureLevel::fair},
        {2, ThermalPressureLevel::serious}, {3, ThermalPressureLevel::critical},
        {4, ThermalPressureLevel::nominal}, {-1, ThermalPressureLevel::nominal},
    };
    for (const auto& [state, expected] : cases) {
        FakeMachine machine;
        machine.thermalState = state;
        auto provider = machine.provider();
        provider->emitSample();
        EXPECT_EQ(provider->latestSample()->thermalState, expected) << state;
    }
}

TEST(SystemTelemetryProvider, SamplesAtOnceThenOncePerIntervalFromOneTaskUntilStopped) {
    FakeMachine machine;
    Deliveries deliveries;
    auto provider = machine.provider();
    provider->subscribe(deliveries.callback());

    provider->start(250);
    provider->start(250);  // changes nothing: still one task
    // The first sample needs no time to pass.
    ASSERT_TRUE(deliveries.waitFor(1));
    for (std::size_t expected = 2; expected <= 4; ++expected) {
        ASSERT_TRUE(machine.clock->waitForSleepers(1));
        machine.clock->advance(Seconds(0.25));
        ASSERT_TRUE(deliveries.waitFor(expected));
    }
    ASSERT_TRUE(machine.clock->waitForSleepers(1));
    provider->stop();
    // A second task, or one that outlived stop, would sample on these.
    machine.clock->advance(Seconds(10));
    EXPECT_EQ(deliveries.count(), 4u);
    EXPECT_EQ(machine.smc->calls, 4);

    const auto samples = deliveries.samples();
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_NEAR((samples[i].timestamp - samples[i - 1].timestamp).count(), 0.25, 1e-6);
    }
}

TEST(SystemTelemetryProvider, StopKeepsTheLatestSampleAndStartSamplesAtOnceAgain) {
    FakeMachine machine;
    Deliveries deliveries;
    auto provider = machine.running(deliveries);
    provider->stop();
    ASSERT_TRUE(provider->latestSample().has_value());
    EXPECT_EQ(provider->latestSample()->timestamp, deliveries.samples().back().timestamp);

    machine.clock->advance(Seconds(3));
    provider->start(250);
    ASSERT_TRUE(deliveries.waitFor(2)) << "a restarted provider samples without waiting";
    EXPECT_EQ(deliveries.samples()[1].timestamp, machine.clock->now());
}

TEST(SystemTelemetryProvider, StopEndsALongPauseAtOnce) {
    // An hour between samples on the real clock: only stop can end the pause.
    Deliveries deliveries;
    auto provider = std::make_unique<SystemTelemetryProvider>(
        std::make_shared<FixedSnapshot>(SMCSnapshot{}),
        std::make_shared<FixedPowerManagement>(PowerManagementSample::unavailable()));
    provider->subscribe(deliveries.callback());
    provider->start(3'600'000);
    ASSERT_TRUE(deliveries.waitFor(1));
    provider->stop();
    EXPECT_EQ(deliveries.count(), 1u);
}

TEST(SystemTelemetryProvider, IntervalsOfZeroOrLessSampleBackToBack) {
    for (std::int64_t interval : {0, -250}) {
        FakeMachine machine;
        Deliveries deliveries;
        auto provider = machine.provider();
        provider->subscribe(deliveries.callback());
        provider->start(interval);
        // The clock never moves, yet samples keep coming.
        EXPECT_TRUE(deliveries.waitFor(20)) << interval;
        provider->stop();
    }
}

TEST(SystemTelemetryProvider, SubscribersMayCallBackAndOneThatThrowsHarmsNoOther) {
    FakeMachine machine;
    Deliveries deliveries;
    std::vector<bool> sawLatest;
    auto provider = machine.provider();
    SystemTelemetryProvider* const callee = provider.get();
    provider->subscribe([&sawLatest, callee](const TelemetrySample& sample) {
        // The sample handed out is already the latest.
        sawLatest.push_back(callee->latestSample()->timestamp == sample.timestamp);
    });
    provider->subscribe([](const TelemetrySample&) { throw std::runtime_error("subscriber"); });
    provider->subscribe(deliveries.callback());
    provider->subscribe([callee](const TelemetrySample&) { callee->stop(); });

    provider->start(250);
    ASSERT_TRUE(deliveries.waitFor(1));
    provider.reset();  // waits for the task that stopped itself
    EXPECT_EQ(deliveries.count(), 1u);
    EXPECT_EQ(sawLatest, std::vector<bool>{true});
}

TEST(SystemTelemetryProvider, SettingTheWallClockBackNeitherStretchesNorCutsThePause) {
    FakeMachine machine;
    Deliveries deliveries;
    auto provider = machine.running(deliveries);
    ASSERT_TRUE(machine.clock->waitForSleepers(1));

    // 100 ms into the pause the date is set back an hour.
    machine.clock->advance(Seconds(0.1));
    const Date setBack = machine.clock->now() - Seconds(3600);
    machine.clock->set(setBack);

    // The remaining 150 ms end the pause; a pause timed on the date would
    // wait another hour for them. A pause cut short by the new date samples as
    // soon as it wakes, ahead of these 150 ms unless this thread outruns it, and
    // then pauses a whole period from there: the second sample carries the date
    // as it was set.
    machine.clock->advance(Seconds(0.15));
    ASSERT_TRUE(deliveries.waitFor(2));
    provider->stop();
    EXPECT_EQ(deliveries.samples()[1].timestamp, setBack + Seconds(0.15))
        << "setting the date cut the pause short, or timestamps no longer follow the date";
}

TEST(SystemTelemetryProvider, TheLatestSampleAndSubscribingStayAtHandWhileASubscriberIsBusy) {
    FakeMachine machine;
    auto provider = machine.provider();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    provider->subscribe([&entered, released](const TelemetrySample&) {
        entered.set_value();
        released.wait();
    });
    std::thread composer([&] { provider->emitSample(); });
    entered.get_future().wait();

    // From another thread, as the control loop asks: a provider that called
    // its subscribers under its lock would keep this waiting until the
    // subscriber is released, so any answer before that will do.
    auto asked = std::async(std::launch::async, [&] {
        auto latest = provider->latestSample();
        provider->subscribe([](const TelemetrySample&) {});
        return latest;
    });
    const bool answered = asked.wait_for(kPatience) == std::future_status::ready;
    release.set_value();
    composer.join();
    ASSERT_TRUE(answered);
    const auto latest = asked.get();
    ASSERT_TRUE(latest.has_value()) << "the sample is published before its subscribers run";
    EXPECT_EQ(latest->timestamp, machine.clock->now());
}

// The whole road on a simulated machine running in real time: SMC through the
// bridge, the performance report through the stand-in library, power
// management, and this computer's CPU load.
class MachineTelemetry {
  public:
    MachineTelemetry()
        : machine_({}, test::SimulatedHardware::Time::real),
          provider_(std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                              std::make_shared<IOReportSampler>()),
                    std::make_shared<NativePowerManagementSampler>()) {
        provider_.subscribe(deliveries_.callback());
    }

    SystemTelemetryProvider& provider() { return provider_; }
    Deliveries& deliveries() { return deliveries_; }

  private:
    // In this order so that the provider stops before what it calls and reads goes away.
    Deliveries deliveries_;
    test::SimulatedHardware machine_;
    SystemTelemetryProvider provider_;
};

TEST(SystemTelemetryProviderOnTheMachine, DeliversFilledSamplesAboutFourTimesASecond) {
    MachineTelemetry telemetry;
    telemetry.provider().start(250);
    ASSERT_TRUE(telemetry.deliveries().waitFor(5));
    telemetry.provider().stop();
    const std::size_t delivered = telemetry.deliveries().count();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(telemetry.deliveries().count(), delivered) << "nothing after stop";

    const auto samples = telemetry.deliveries().samples();
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Each pause is the full interval; how much longer a sample takes
        // depends on the load of the computer running the test.
        EXPECT_GE(samples[i].timestamp - samples[i - 1].timestamp, Seconds(0.25)) << i;
    }
    // The performance report's first reading only primes; the later ones are measured.
    const TelemetrySample& sample = samples.back();
    EXPECT_GT(sample.cpuTempC, 20);
    EXPECT_GE(sample.cpuPeakTempC, sample.cpuTempC);
    EXPECT_GT(sample.gpuTempC, 20);
    EXPECT_EQ(sample.socTempC, std::max(sample.cpuTempC, sample.gpuTempC));
    EXPECT_GE(sample.cpuUtilPct, 0);
    EXPECT_LE(sample.cpuUtilPct, 100);
    EXPECT_GT(*sample.pClusterUtilPct + *sample.eClusterUtilPct, 0);
    EXPECT_GT(sample.gpuUtilPct, 0);
    EXPECT_GT(sample.cpuPowerW, 0);
    EXPECT_GT(sample.gpuPowerW, 0);
    // "PSTR" and the report's CPU power are read at different moments from a
    // machine whose load follows this computer's, so their order is not fixed.
    EXPECT_GT(sample.totalPowerW, 0);
    EXPECT_GT(sample.eFreqMHz, 0);
    EXPECT_GT(sample.pFreqMHz, 0);
    EXPECT_GT(sample.gpuFreqMHz, 0);
    EXPECT_EQ(sample.eMaxFreqMHz, 2424);
    EXPECT_EQ(sample.pMaxFreqMHz, 3504);
    EXPECT_EQ(sample.gpuMaxFreqMHz, 1398);
    EXPECT_EQ(sample.thermalState, ThermalPressureLevel::nominal);
    EXPECT_NE(sample.systemThermalWarning, SystemThermalWarningLevel::unavailable);
    EXPECT_TRUE(sample.cpuSpeedLimitPct.has_value());
    EXPECT_EQ(sample.cpuAvailableCPUs, 12);
    EXPECT_TRUE(sample.cpuSchedulerLimitPct.has_value());
    EXPECT_TRUE(sample.graphicsPerformanceLimitPct.has_value());
    EXPECT_TRUE(sample.performanceWarningSupported);
    EXPECT_TRUE(sample.performanceWarningCode.has_value());
    ASSERT_EQ(sample.fanActualRPM.size(), 2u);
    EXPECT_EQ(sample.fanTargetRPM.size(), 2u);
    EXPECT_EQ(sample.fanMaxRPM.size(), 2u);
    EXPECT_GT(sample.fanActualRPM[0], 0);
    EXPECT_GT(sample.fanMaxRPM[0], sample.fanActualRPM[0]);
    ASSERT_TRUE(sample.experimentalProbes.has_value());
    EXPECT_FALSE(sample.experimentalProbes->rawSMCTemperaturesC.empty());
    EXPECT_FALSE(sample.experimentalProbes->rawPowerChannelsW.empty());
    EXPECT_FALSE(sample.experimentalProbes->rawIOReportTemperaturesC.empty());
    EXPECT_GT(sample.experimentalProbes->dramPowerW, 0);
    // A sample with every field filled is a writable record.
    EXPECT_NO_THROW(encodeJSON(sample));
}

// The readings of a sample that a running machine fills, by name, which this sample left 0 or
// absent. The CPU load is this computer's own and may be 0 when it idles.
std::vector<std::string> emptyReadings(const TelemetrySample& sample) {
    std::vector<std::string> empty;
    auto expect = [&](bool filled, const char* name) {
        if (!filled) {
            empty.emplace_back(name);
        }
    };
    expect(sample.cpuTempC > 0, "cpuTempC");
    expect(sample.cpuPeakTempC > 0, "cpuPeakTempC");
    expect(sample.gpuTempC > 0, "gpuTempC");
    expect(sample.socTempC > 0, "socTempC");
    expect(sample.gpuUtilPct > 0, "gpuUtilPct");
    expect(sample.eClusterUtilPct.value_or(0) + sample.pClusterUtilPct.value_or(0) > 0,
           "cluster utilisation");
    expect(sample.cpuPowerW > 0, "cpuPowerW");
    expect(sample.gpuPowerW > 0, "gpuPowerW");
    expect(sample.totalPowerW > 0, "totalPowerW");
    expect(sample.eFreqMHz > 0, "eFreqMHz");
    expect(sample.pFreqMHz > 0, "pFreqMHz");
    expect(sample.gpuFreqMHz > 0, "gpuFreqMHz");
    expect(sample.eMaxFreqMHz > 0, "eMaxFreqMHz");
    expect(sample.pMaxFreqMHz > 0, "pMaxFreqMHz");
    expect(sample.gpuMaxFreqMHz > 0, "gpuMaxFreqMHz");
    expect(sample.systemThermalWarning != SystemThermalWarningLevel::unavailable,
           "systemThermalWarning");
    expect(sample.cpuSpeedLimitPct.has_value(), "cpuSpeedLimitPct");
    expect(sample.cpuAvailableCPUs.has_value(), "cpuAvailableCPUs");
    expect(sample.cpuSchedulerLimitPct.has_value(), "cpuSchedulerLimitPct");
    expect(sample.graphicsPerformanceLimitPct.has_value(), "graphicsPerformanceLimitPct");
    expect(sample.performanceWarningSupported, "performanceWarningSupported");
    expect(sample.performanceWarningCode.has_value(), "performanceWarningCode");
    expect(!sample.fanActualRPM.empty() && sample.fanActualRPM[0] > 0, "fanActualRPM");
    expect(!sample.fanTargetRPM.empty(), "fanTargetRPM");
    expect(!sample.fanMaxRPM.empty(), "fanMaxRPM");
    const auto& probes = sample.experimentalProbes;
    expect(probes && !probes->rawSMCTemperaturesC.empty(), "rawSMCTemperaturesC");
    expect(probes && !probes->rawPowerChannelsW.empty(), "rawPowerChannelsW");
    expect(probes && !probes->rawIOReportTemperaturesC.empty(), "rawIOReportTemperaturesC");
    expect(probes && probes->dramPowerW > 0, "dramPowerW");
    return empty;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The whole road, sampling four times a second, in a place where the test starts and stops
// machines while the provider runs.
class TelemetryWithLateMachines {
  public:
    TelemetryWithLateMachines()
        : pointer_(path()),
          provider_(std::make_shared<AppleSMCSnapshotSampler>(std::make_shared<SMCBridge>(),
                                                              std::make_shared<IOReportSampler>()),
                    std::make_shared<NativePowerManagementSampler>()) {
        provider_.subscribe(deliveries_.callback());
    }
    ~TelemetryWithLateMachines() { provider_.stop(); }

    SystemTelemetryProvider& provider() { return provider_; }
    Deliveries& deliveries() { return deliveries_; }
    void startMachine() {
        machine_.emplace(path(), std::vector<std::string>{}, test::SimulatedHardware::Time::real);
    }
    void stopMachine() { machine_.reset(); }

    // Waits, generously, for a latest sample with every reading filled; what is still empty
    // then, with how long it waited.
    std::string emptyAfterWaiting() {
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> empty = {"no sample"};
        while (!empty.empty() && std::chrono::steady_clock::now() < started + 10s) {
            std::this_thread::sleep_for(50ms);
            if (const auto latest = provider_.latestSample()) {
                empty = emptyReadings(*latest);
            }
        }
        const Seconds took = std::chrono::steady_clock::now() - started;
        return empty.empty() ? std::string()
                             : "after " + std::to_string(took.count()) + " s: " + joined(empty);
    }

  private:
    std::string path() const { return (folder_ / "hwsim.sock").string(); }

    // In this order so that the provider stops before what it calls and reads goes away.
    test::TemporaryDirectory folder_;
    test::ScopedHwsimSocket pointer_;
    std::optional<test::LateSimulatedMachine> machine_;
    Deliveries deliveries_;
    SystemTelemetryProvider provider_;
};

// Started while no machine answered (the service and the desktop session start in either
// order), the telemetry kept its GPU temperature at 0 once the machine came: every reading must
// come back, as in a start with the machine there.
TEST(SystemTelemetryProviderOnTheMachine, EveryReadingComesOnceAMachineStartedLaterAnswers) {
    TelemetryWithLateMachines telemetry;
    telemetry.provider().start(250);
    ASSERT_TRUE(telemetry.deliveries().waitFor(2));
    EXPECT_EQ(telemetry.deliveries().samples().back().cpuTempC, 0) << "nothing to read yet";

    telemetry.startMachine();
    EXPECT_EQ(telemetry.emptyAfterWaiting(), "");
}

// A machine that went away and came back (restarted) is read again, and its counters, which
// start afresh, never make a reading negative.
TEST(SystemTelemetryProviderOnTheMachine, EveryReadingComesBackFromARestartedMachine) {
    TelemetryWithLateMachines telemetry;
    telemetry.startMachine();
    telemetry.provider().start(250);
    ASSERT_EQ(telemetry.emptyAfterWaiting(), "");
    telemetry.stopMachine();
    const std::size_t before = telemetry.deliveries().count();
    ASSERT_TRUE(telemetry.deliveries().waitFor(before + 2));

    telemetry.startMachine();
    const std::size_t restarted = telemetry.deliveries().count();
    EXPECT_EQ(telemetry.emptyAfterWaiting(), "");
    ASSERT_TRUE(telemetry.deliveries().waitFor(telemetry.deliveries().count() + 2));
    const auto samples = telemetry.deliveries().samples();
    for (std::size_t i = restarted; i < samples.size(); ++i) {
        const TelemetrySample& sample = samples[i];
        EXPECT_GE(sample.totalPowerW, 0) << i;
        ASSERT_TRUE(sample.experimentalProbes.has_value());
        for (const auto& [channel, watts] : sample.experimentalProbes->rawPowerChannelsW) {
            EXPECT_GE(watts, 0) << "sample " << i << ", " << channel;
        }
        EXPECT_GE(sample.experimentalProbes->dramPowerW, 0) << i;
    }
}

TEST(SystemTelemetryProviderOnTheMachine, ABusyLoopShowsInTheCPUUtilisation) {
    MachineTelemetry telemetry;
    // Spinners end when their threads are asked to stop, on every way out of the test.
    std::vector<std::jthread> spinners;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        spinners.emplace_back([](std::stop_token stop) {
            volatile std::uint64_t spin = 0;
            while (!stop.stop_requested()) {
                spin = spin + 1;
            }
        });
    }
    telemetry.provider().start(250);
    // The first sample only primes the CPU counters; the next ones measure the loop.
    ASSERT_TRUE(telemetry.deliveries().waitFor(4));
    telemetry.provider().stop();
    spinners.clear();

    double busiest = 0;
    const auto samples = telemetry.deliveries().samples();
    for (std::size_t i = 1; i < samples.size(); ++i) {
        busiest = std::max(busiest, samples[i].cpuUtilPct);
    }
    // Every processor this test may run on spins, so at least half of their
    // ticks are busy whatever else the computer is doing. The load covers all
    // processors, so a test confined to some of them sees that share only.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const double allowedShare =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0
            ? std::min(1.0, static_cast<double>(CPU_COUNT(&allowed)) / cores)
            : 1.0;
    EXPECT_GT(busiest, 50 * allowedShare);
}

// A snapshot source that tells when a sample begins and when it is done.
class WatchedSnapshot final : public SMCSnapshotSampling {
  public:
    explicit WatchedSnapshot(std::shared_ptr<SMCSnapshotSampling> inner)
        : inner_(std::move(inner)) {}

    SMCSnapshot sample() override {
        note(begun_);
        SMCSnapshot snapshot = inner_->sample();
        note(finished_);
        return snapshot;
    }
    bool waitUntilBegun(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return begun_ >= count; });
    }
    int finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

  private:
    void note(int& counter) {
        std::lock_guard lock(mutex_);
        ++counter;
        changed_.notify_all();
    }

    std::shared_ptr<SMCSnapshotSampling> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
    int finished_ = 0;
};

TEST(SystemTelemetryProviderOnTheMachine, TheLatestSampleIsAtHandWhileTheMachineStallsASample) {
    test::SimulatedHardware machine;
    auto clock = std::make_shared<ManualClock>();
    auto watched = std::make_shared<WatchedSnapshot>(std::make_shared<AppleSMCSnapshotSampler>(
        std::make_shared<SMCBridge>(), std::make_shared<IOReportSampler>()));
    SystemTelemetryProvider provider(watched, std::make_shared<NativePowerManagementSampler>(),
                                     SystemTelemetryProvider::Environment{clock, {}, {}});
    provider.emitSample();
    const Date first = provider.latestSample()->timestamp;
    clock->advance(Seconds(1));

    machine.stall();
    std::thread composer([&] { provider.emitSample(); });
    ASSERT_TRUE(watched->waitUntilBegun(2));

    // Asked from another thread, as the control loop asks, so that a provider
    // that does wait cannot hold the test up beyond the patience given.
    // How quickly it answers is measured in bench/TelemetrySampleComposition.cpp.
    auto asking = std::async(std::launch::async, [&] {
        bool allPrevious = true;
        for (int i = 0; i < 21; ++i) {
            const auto latest = provider.latestSample();
            allPrevious = allPrevious && latest.has_value() && latest->timestamp == first;
        }
        return allPrevious;
    });
    const bool answeredWhileStalled = asking.wait_for(kAtHand) == std::future_status::ready;
    // Still 1 when every answer came while the machine held the sample up.
    const int finishedWhileStalled = watched->finished();
    machine.resume();
    composer.join();
    const bool allPrevious = asking.get();

    EXPECT_TRUE(answeredWhileStalled);
    EXPECT_EQ(finishedWhileStalled, 1);
    EXPECT_TRUE(allPrevious) << "each answer is the sample before the stalled one";
    EXPECT_EQ(provider.latestSample()->timestamp, clock->now())
        << "the stalled sample is published once the machine answers";
}

}  // namespace
}  // namespace ordax
