// The start-up controller and burst pre-cooling as the loop runs them.

#include <algorithm>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"

namespace ordax {
namespace {

using test::LoopHarness;

// The load jumps: the CPU busy at its peak clock, power up, the chip warming
// but still 16 °C and more below its 90 °C boundary.
TelemetrySample underBurst(const LoopHarness& h) {
    TelemetrySample s = h.sample();
    s.cpuTempC = 74;
    s.cpuPeakTempC = 75;
    s.gpuTempC = 66;
    s.socTempC = 73;
    s.cpuUtilPct = 95;
    s.gpuUtilPct = 40;
    s.cpuPowerW = 30;
    s.totalPowerW = 45;
    s.pFreqMHz = 3900;
    return s;
}

std::vector<RuntimeEvent> eventsOfType(LoopHarness& h, RuntimeEventType type) {
    std::vector<RuntimeEvent> found;
    for (const RuntimeEvent& event : h.events->snapshot()) {
        if (event.type == type) {
            found.push_back(event);
        }
    }
    return found;
}

TEST(ControlLoopStartup, ALoadedQuietStartMovesThroughAnticipationToSteadyAndSaysSoOnce) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(7);
    h.loop.setMode(ControlMode::quiet);
    for (int i = 0; i < 40; ++i) {
        h.tick(underBurst(h));
    }
    EXPECT_EQ(h.loop.inspect().startup.state, StartupControlState::steady);

    int steady = 0;
    for (const RuntimeEvent& event : eventsOfType(h, RuntimeEventType::startupStateChanged)) {
        EXPECT_EQ(event.level, EventLevel::info);
        EXPECT_EQ(event.message.rfind("Startup controller state changed to ", 0), 0u)
            << event.message;
        steady += event.message == "Startup controller state changed to steady" ? 1 : 0;
    }
    EXPECT_EQ(steady, 1);
    const auto stored = h.store->runtimeEventMessages();
    EXPECT_EQ(
        std::count(stored.begin(), stored.end(), "Startup controller state changed to steady"), 1);
}

TEST(ControlLoopStartup, SystemModeTicksLeaveTheControllerInObserve) {
    LoopHarness h;
    for (int i = 0; i < 20; ++i) {
        h.tick(underBurst(h));
    }
    EXPECT_EQ(h.loop.inspect().startup.state, StartupControlState::observe);
    EXPECT_TRUE(eventsOfType(h, RuntimeEventType::startupStateChanged).empty());
}

TEST(ControlLoopBurst, QuietHybridReportsActivationWithItsModeNameAndTheClearingLater) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(3);
    h.loop.setMode(ControlMode::quietHybrid);
    h.ticks(4);
    h.tick(underBurst(h));
    ASSERT_EQ(h.eventsContaining("Burst pre-cooling activated").size(), 1u);
    EXPECT_EQ(h.eventsContaining("Burst pre-cooling activated").front().message,
              "Burst pre-cooling activated (Quiet Hybrid mode)");
    EXPECT_TRUE(h.loop.inspect().loadBiases.burstBoostActive);

    // The burst holds steady and then the load goes: the boost decays (τ 6 s)
    // until it clears at the square of the threshold.
    for (int i = 0; i < 8; ++i) {
        h.tick(underBurst(h));
    }
    EXPECT_TRUE(h.eventsContaining("Burst pre-cooling cleared").empty());
    for (int i = 0; i < 100; ++i) {
        h.tick();
    }
    ASSERT_EQ(h.eventsContaining("Burst pre-cooling cleared").size(), 1u);
    EXPECT_EQ(h.eventsContaining("Burst pre-cooling activated").size(), 1u);
    EXPECT_FALSE(h.loop.inspect().loadBiases.burstBoostActive);
    EXPECT_LE(h.loop.inspect().loadBiases.burstRiskBoost, 0.12 * 0.12);
    const auto stored = h.store->runtimeEventMessages();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "Burst pre-cooling cleared"), 1);
}

TEST(ControlLoopBurst, AModeChangeClearsTheBurstAndTheLoadBiases) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.ticks(2);
    h.tick(underBurst(h));
    ASSERT_GT(h.loop.inspect().loadBiases.burstRiskBoost, 0);
    h.loop.setMode(ControlMode::quiet);
    const LoadBiasState cleared = h.loop.inspect().loadBiases;
    EXPECT_EQ(cleared.burstRiskBoost, 0);
    EXPECT_FALSE(cleared.burstBoostActive);
    EXPECT_FALSE(cleared.lastBurstUpdateAt);
    EXPECT_FALSE(cleared.lastLoadBiasUpdateAt);
}

// A boundary learnt from earlier runs: 90 °C, known well enough that quiet
// mode follows its fan curve.
ThrottleBoundaryEstimate learntBoundary() {
    ThrottleBoundaryEstimate boundary;
    boundary.meanTempC = 91;
    boundary.p10TempC = 90;
    boundary.p50TempC = 91;
    boundary.uncertaintyC = 1.5;
    boundary.sampleCount = 8;
    return boundary;
}

// The same quiet-mode ticks twice: once as they are, once with the SoC kept
// cool, which only the burst's thermal readiness reads, so the boost stays at
// 0. With the boost the fans rise ahead of the heat.
TEST(ControlLoopBurst, PreCoolingRaisesTheFanTargetsBeforeTheTemperatureRises) {
    LoopHarness boosted;
    LoopHarness unboosted;
    std::vector<double> boostedTargets;
    std::vector<double> unboostedTargets;
    double largestBoost = 0;
    for (LoopHarness* h : {&boosted, &unboosted}) {
        h->loop.setMode(ControlMode::quiet);
        h->loop.seedAdaptiveState(learntBoundary(), std::nullopt, std::nullopt, std::nullopt);
        for (int i = 0; i < 8; ++i) {
            h->tick();
        }
        for (int i = 0; i < 12; ++i) {
            TelemetrySample s = underBurst(*h);
            if (h == &unboosted) {
                s.socTempC = 60;
            }
            h->tick(s);
            const auto decision = h->lastNotification().decision;
            ASSERT_TRUE(decision);
            // The chip is nowhere near its boundary on any of these ticks.
            ASSERT_LT(std::max(s.cpuTempC, s.gpuTempC), 80);
            (h == &boosted ? boostedTargets : unboostedTargets)
                .push_back(
                    *std::max_element(decision->clampedRPM.begin(), decision->clampedRPM.end()));
            if (h == &boosted) {
                largestBoost = std::max(largestBoost, h->loop.inspect().loadBiases.burstRiskBoost);
            } else {
                ASSERT_EQ(h->loop.inspect().loadBiases.burstRiskBoost, 0);
            }
        }
    }
    EXPECT_GT(largestBoost, 0.12);
    bool everHigher = false;
    for (std::size_t i = 0; i < boostedTargets.size(); ++i) {
        EXPECT_GE(boostedTargets[i], unboostedTargets[i] - 0.5) << i;
        everHigher = everHigher || boostedTargets[i] > unboostedTargets[i] + 50;
    }
    EXPECT_TRUE(everHigher);
}

}  // namespace
}  // namespace ordax
