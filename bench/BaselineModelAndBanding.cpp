/*
 * Times two learning computations on an hour of synthetic telemetry: deriving a baseline model
 * together with the fan command banding, and estimating the fan lag. Samples, commands and
 * throttle events are computed by formula from one start time, so they cover the same hour and
 * come out identical on every run. Each benchmark builds its inputs before its timing loop, which
 * leaves only the learning calls in the measurement. The banding takes the quiet fan cap ratio of
 * the model derived in the same pass, so the derivation has to run first.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "learning/BaselineModel.hpp"
#include "learning/FanCommandBanding.hpp"
#include "shared/Defaults.hpp"

namespace {

using namespace ordax;

constexpr int kSamples = 14'400;  // one hour at 4 Hz
// Tied to the 3.6 s spacing in hourOfCommands: 1,000 commands span 3,600 s, the same as 14,400
// samples at 0.25 s. Changing one without the other makes the commands end before or after the
// samples.
constexpr int kEvents = 1'000;
constexpr double kStart = 1'750'000'000.0;

std::vector<PersistedSampleRow> hourOfSamples() {
    std::vector<PersistedSampleRow> rows(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const double t = i * 0.25;
        PersistedSampleRow& r = rows[i];
        r.ts = kStart + t;
        r.mode = "quiet";
        // The sawtooth adds 0 to 0.6 on top of the slow sine, so the reading stays between 40 and
        // 84.6.
        r.cpuTemp = 62 + 22 * std::sin(t / 90) + (i % 7) * 0.1;
        r.gpuTemp = 58 + 18 * std::sin(t / 70);
        r.cpuUtil = 50 + 45 * std::sin(t / 40);
        r.gpuUtil = 60 + 38 * std::cos(t / 55);
        r.totalPower = 35 + 25 * std::sin(t / 40);
        r.eFreq = 2000;
        r.pFreq = 3600 + 400 * std::cos(t / 33);
        r.gpuFreq = 1200 + 100 * std::sin(t / 21);
        r.fan0RPM = 2000 + 1500 * std::sin(t / 90);
        r.fan0Target = 2000 + 1500 * std::sin((t - 1) / 90);
        r.fan0MaxRPM = 5800;
        r.fan1RPM = r.fan0RPM;
        r.fan1Target = r.fan0Target;
        r.fan1MaxRPM = 6200;
    }
    return rows;
}

std::vector<ControlEventRow> hourOfCommands() {
    std::vector<ControlEventRow> events(kEvents);
    for (int i = 0; i < kEvents; ++i) {
        ControlEventRow& e = events[i];
        e.ts = kStart + i * 3.6;
        e.mode = i % 3 == 0 ? ControlMode::performance : ControlMode::quiet;
        e.risk = 0.5 + 0.4 * std::sin(i / 17.0);
        e.appliedRPM0 = 2000 + 1500 * std::sin(i / 25.0);
        e.appliedRPM1 = e.appliedRPM0 + 50;
    }
    return events;
}

std::vector<ThrottleRow> hourOfThrottleEvents() {
    std::vector<ThrottleRow> events;
    for (int i = 0; i < 40; ++i) {
        // Events 90 s apart put the last of the 40 at 3,510 s, still inside the sampled hour.
        events.push_back(ThrottleRow{.ts = kStart + i * 90.0,
                                     .type = i % 2 == 0 ? "thermal_pressure" : "freq_droop",
                                     .severity = "warning",
                                     .cpuTemp = 88.0 + i % 5,
                                     .gpuTemp = 80,
                                     .cpuFreqDrop = 0.2,
                                     .gpuFreqDrop = 0.1});
    }
    return events;
}

// What learning does with one finished hour-long capture: its baseline model
// and the banding of its fan commands.
void BM_BaselineModelAndBandingOfAnHour(benchmark::State& state) {
    const auto rows = hourOfSamples();
    const auto commands = hourOfCommands();
    const auto throttle = hourOfThrottleEvents();
    for (auto _ : state) {
        const LearnedModel model = BaselineModel::deriveModel(rows, throttle);
        benchmark::DoNotOptimize(model);
        benchmark::DoNotOptimize(bandingMetrics(commands, rows, model.quietFanCapRatio));
    }
}
BENCHMARK(BM_BaselineModelAndBandingOfAnHour)->Unit(benchmark::kMillisecond);

void BM_FanLagOfAnHour(benchmark::State& state) {
    const auto rows = hourOfSamples();
    for (auto _ : state) {
        benchmark::DoNotOptimize(BaselineModel::estimateFanLagMs(rows));
    }
}
BENCHMARK(BM_FanLagOfAnHour)->Unit(benchmark::kMillisecond);

}  // namespace
