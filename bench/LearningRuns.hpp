#pragma once

#include <cmath>

#include "store/RunDataset.hpp"

namespace ordax::bench {

inline constexpr int kRuns = 24;
inline constexpr int kSamplesPerRun = 1'200;  // five minutes at 4 Hz
inline constexpr int kEventsPerRun = 300;     // one fan command a second
inline constexpr double kStart = 1'750'000'000.0;

// A five-minute capture that heats up, with the GPU busy and its clock sagging
// in a few stretches (throttled in every other run) and a fan command a second.
inline RunDataset fiveMinuteRun(int index) {
    RunDataset run;
    run.runID = index + 1;
    const double start = kStart + index * 400.0;
    for (int i = 0; i < kSamplesPerRun; ++i) {
        const double t = i * 0.25;
        PersistedSampleRow r;
        r.ts = start + t;
        r.mode = index % 3 == 0 ? "performance" : "quiet";
        r.cpuTemp = 60 + 25 * std::sin(t / 60 + index) + (i % 7) * 0.1;
        r.gpuTemp = 55 + 20 * std::sin(t / 45 + index);
        r.cpuUtil = 50 + 45 * std::sin(t / 30);
        const bool sagging = index % 2 == 0 && (i / 100) % 4 == 3;
        r.gpuUtil = sagging ? 99 : 60 + 30 * std::cos(t / 40);
        r.totalPower = 30 + 25 * std::sin(t / 30);
        r.eFreq = 2000;
        r.pFreq = 3600 + 400 * std::cos(t / 25);
        r.gpuFreq = sagging ? 900 : 1250 + 40 * std::sin(t / 10);
        r.fan0RPM = 2000 + 1500 * std::sin(t / 60);
        r.fan0Target = 2000 + 1500 * std::sin((t - 1) / 60);
        r.fan0MaxRPM = 6000;
        r.systemThermalWarning = "normal";
        run.rows.push_back(r);
    }
    for (int e = 0; e < kEventsPerRun; ++e) {
        ControlEventRow event;
        event.ts = start + e;
        event.mode = index % 3 == 0 ? ControlMode::performance : ControlMode::quiet;
        event.risk = 0.5 + 0.45 * std::sin(e / 13.0 + index);
        event.appliedRPM0 = 2000 + 1800 * std::sin(e / 20.0);
        event.appliedRPM1 = event.appliedRPM0;
        run.controlRows.push_back(event);
    }
    return run;
}

}  // namespace ordax::bench
