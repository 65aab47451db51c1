#pragma once

#include "shared/TelemetrySample.hpp"

namespace ordax::test {

// Samples a quarter of a second apart, for a capture whose baseline model runs
// at 3500 and 1400 MHz and throttles at 95 °C.
struct ThrottleSamples {
    Date next = dateFromUnixSeconds(1'700'000'000.0);

    // Cool, idle and at the baseline clocks: qualifies for nothing.
    TelemetrySample quiet() {
        TelemetrySample sample;
        sample.timestamp = next;
        next += Seconds(0.25);
        sample.cpuTempC = 50;
        sample.gpuTempC = 50;
        sample.pFreqMHz = 3500;
        sample.gpuFreqMHz = 1400;
        sample.totalPowerW = 10;
        return sample;
    }
    // Loaded, hot enough and 14 % below the CPU baseline: a droop sample.
    TelemetrySample drooping() {
        TelemetrySample sample = quiet();
        sample.cpuTempC = 80;
        sample.gpuTempC = 80;
        sample.cpuUtilPct = 90;
        sample.totalPowerW = 50;
        sample.pFreqMHz = 3000;
        return sample;
    }
};

}  // namespace ordax::test
