/*
 * Checks which throttle events a running capture records from a series of telemetry samples. The
 * fixture starts a real coordinator over a fake loop and a fake service. The tests feed samples
 * straight into the coordinator and read back what reached the service. Three event types are
 * covered: thermal pressure, clock droops and burst ramps. The coordinator judges samples by their
 * predecessors, so their order, their timestamps and the quiet samples between them decide the
 * outcome. Tests that run a table of cases either start a new capture per case or count events
 * cumulatively.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "CaptureFakes.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/MainThread.hpp"
#include "app/ProfilingWorkloadRunner.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrottleSamples.hpp"

namespace ordax {
namespace {

using test::CallLog;
using test::FakeCaptureLoop;
using test::FakeCaptureService;
using test::RecordedThrottleEvent;
using test::settle;

// A capture whose baseline model throttles at 95 °C with clocks of 3500 and
// 1400 MHz, fed samples a quarter of a second apart.
class CaptureThrottleEventTest : public ::testing::Test {
  protected:
    // Each test begins with a capture already running, so the first sample it feeds is evaluated.
    void SetUp() override { startCapture(3500); }

    // A new capture over a new service, for cases of a table.
    void restart() { startCapture(3500); }

    // Builds everything that depends on the baseline again and returns once the capture runs. The
    // loop, the clock and the sample series survive a restart, while the coordinator and the
    // service are new, so streaks and recorded events start from nothing.
    void startCapture(double baselinePFreqMHz) {
        LearnedModel model = Defaults::defaultModel();
        model.learnedThrottleTempC = 95;
        model.baselinePFreqMHz = baselinePFreqMHz;
        model.baselineGPUFreqMHz = 1400;
        // Set before the coordinator exists, so the capture it starts finds this baseline in the
        // loop.
        loop->setModel(model);
        // The old coordinator goes first, so it is no longer attached to the shared loop when its
        // successor is built.
        capture.reset();
        service = std::make_shared<FakeCaptureService>(log);
        CaptureCoordinator::Setup setup;
        setup.loop = loop;
        setup.service = service;
        setup.clock = clock;
        setup.profilesBaseDirectory = [this] { return profiles.path(); };
        setup.reveal = [](const std::filesystem::path&, const std::function<void(bool)>& answer) {
            answer(true);
        };
        ProfilingWorkloadRunner::Environment workload;
        workload.allowGPU = false;
        setup.workloadRunner = std::make_shared<ProfilingWorkloadRunner>(workload);
        capture = std::make_unique<CaptureCoordinator>(std::move(setup));
        capture->startBetaCapture();
        // Starting is asynchronous, so profilingIsRunning means something only once the queued
        // work has drained.
        ASSERT_TRUE(settle(*capture));
        ASSERT_TRUE(capture->profilingIsRunning());
    }

    TelemetrySample quiet() { return samples.quiet(); }
    TelemetrySample drooping() { return samples.drooping(); }

    // Settles first, because events reach the service through queued calls and an early read could
    // miss the latest ones. The result covers the whole life of the current service, so repeated
    // calls give running totals.
    std::vector<RecordedThrottleEvent> eventsOfType(const std::string& type) {
        EXPECT_TRUE(settle(*capture));
        std::vector<RecordedThrottleEvent> found;
        for (const auto& event : service->events()) {
            if (event.type == type) {
                found.push_back(event);
            }
        }
        return found;
    }

    // Bypasses the loop, so a test controls exactly which samples are evaluated and in what order.
    void feed(const TelemetrySample& sample) { capture->evaluateProfilingThrottleSignals(sample); }

    CallLog log;
    std::shared_ptr<FakeCaptureLoop> loop = std::make_shared<FakeCaptureLoop>(log);
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>(log);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The fake export makes its folder there; it outlives the capture that finalises into it.
    test::TemporaryDirectory profiles;
    std::unique_ptr<CaptureCoordinator> capture;
    test::ThrottleSamples samples;
    // Refers to the time inside samples, so the member must be declared after it. Tests use it to
    // move the sample series forward themselves.
    Date& next_ = samples.next;
};

TEST_F(CaptureThrottleEventTest,
       ThermalPressureIsRecordedWhenItBecomesOrChangesBetweenSeriousAndCritical) {
    // Of the seven levels, the second, fourth, fifth and seventh are recorded. The repeated
    // serious is no change, and fair records nothing itself but makes the serious after it count
    // as a new onset.
    for (const auto level : {ThermalPressureLevel::nominal, ThermalPressureLevel::serious,
                             ThermalPressureLevel::serious, ThermalPressureLevel::critical,
                             ThermalPressureLevel::serious, ThermalPressureLevel::fair,
                             ThermalPressureLevel::serious}) {
        TelemetrySample sample = quiet();
        sample.thermalState = level;
        feed(sample);
    }
    std::vector<std::string> severities;
    for (const auto& event : eventsOfType("thermal_pressure")) {
        severities.push_back(event.severity);
    }
    EXPECT_EQ(severities, (std::vector<std::string>{"serious", "critical", "serious", "serious"}));
}

TEST_F(CaptureThrottleEventTest, AClockDroopIsRecordedOncePerStreakOfEightSamples) {
    for (int i = 0; i < 7; ++i) {
        feed(drooping());
    }
    // Seven drooping samples are one short of a streak, and this quiet one ends it. Without the
    // reset, the first drooping sample of the next batch would be the eighth and would record an
    // event too soon.
    feed(quiet());
    EXPECT_TRUE(eventsOfType("freq_droop").empty());

    for (int i = 0; i < 7; ++i) {
        feed(drooping());
    }
    EXPECT_TRUE(eventsOfType("freq_droop").empty());
    feed(drooping());
    ASSERT_EQ(eventsOfType("freq_droop").size(), 1u);
    EXPECT_EQ(eventsOfType("freq_droop").front().severity, "moderate");
    // The streak is now 20 samples long. A counter that started over after each event would have
    // recorded a second one at the sixteenth.
    for (int i = 0; i < 12; ++i) {
        feed(drooping());
    }
    EXPECT_EQ(eventsOfType("freq_droop").size(), 1u);

    // Only a sample that breaks the streak allows another event, so this one is needed before the
    // next eight.
    feed(quiet());
    for (int i = 0; i < 8; ++i) {
        feed(drooping());
    }
    EXPECT_EQ(eventsOfType("freq_droop").size(), 2u);
}

TEST_F(CaptureThrottleEventTest, EachFailingDroopConditionBreaksTheStreak) {
    // Each entry spoils a single condition of a sample that otherwise droops, which ties the
    // outcome to that condition. The last one lowers both temperatures, so neither is left at 77
    // °C or above.
    const std::vector<std::pair<std::string, std::function<void(TelemetrySample&)>>> breaks = {
        {"clock near baseline", [](TelemetrySample& s) { s.pFreqMHz = 3200; }},
        {"load below 70", [](TelemetrySample& s) { s.cpuUtilPct = 69.9; }},
        {"power below 45 W", [](TelemetrySample& s) { s.totalPowerW = 44.9; }},
        {"below 77 °C", [](TelemetrySample& s) { s.cpuTempC = s.gpuTempC = 76.9; }},
    };
    // All cases share one capture, so the count grows by one per case, from 0 up to 4.
    std::size_t expected = 0;
    for (const auto& [name, spoil] : breaks) {
        for (int i = 0; i < 7; ++i) {
            feed(drooping());
        }
        TelemetrySample spoilt = drooping();
        spoil(spoilt);
        feed(spoilt);
        // The spoilt sample stands in eighth place. Had it counted as drooping, the total would
        // already be one higher here.
        EXPECT_EQ(eventsOfType("freq_droop").size(), expected) << name;
        // Eight good ones after it make the next event.
        for (int i = 0; i < 8; ++i) {
            feed(drooping());
        }
        ++expected;
        EXPECT_EQ(eventsOfType("freq_droop").size(), expected) << name;
        // Ends the streak that has just recorded its event, so the next case counts from zero.
        feed(quiet());
    }
}

TEST_F(CaptureThrottleEventTest, HeatCountsFrom18DegreesBelowTheLearntThrottleTemperature) {
    // The fixture's model throttles at 95 °C and 95 - 18 = 77, so 76.9 must give no event and 77.0
    // exactly one. The limit itself counts as hot.
    for (const auto& [temperature, events] :
         std::vector<std::pair<double, std::size_t>>{{76.9, 0}, {77.0, 1}}) {
        restart();
        for (int i = 0; i < 8; ++i) {
            TelemetrySample sample = drooping();
            sample.cpuTempC = temperature;
            sample.gpuTempC = temperature;
            feed(sample);
        }
        EXPECT_EQ(eventsOfType("freq_droop").size(), events) << temperature;

        // The same limit applies to burst ramps. This pair has the clock, power and load of a
        // burst, so temperature alone decides whether it is recorded.
        TelemetrySample before = quiet();
        before.cpuTempC = before.gpuTempC = temperature;
        before.gpuUtilPct = 85;
        TelemetrySample after = quiet();
        after.cpuTempC = after.gpuTempC = temperature;
        after.gpuUtilPct = 85;
        after.gpuFreqMHz = before.gpuFreqMHz + 600;
        after.totalPowerW = before.totalPowerW + 12;
        feed(before);
        feed(after);
        EXPECT_EQ(eventsOfType("burst_ramp").size(), events) << temperature;
    }
}

TEST_F(CaptureThrottleEventTest, ClockDropsAreFractionsOfTheBaselineOrMegahertzBelowOne) {
    struct Case {
        double baseline;
        double pFreqMHz;
        double cpuDrop;
    };
    // With a baseline of 3500, a clock of 2975 is 85 % of it and gives 0.15, while 3600 lies above
    // it and gives 0 rather than a negative drop. With a baseline of 0.5, the plain difference 0.5
    // - 0.2 = 0.3 is reported instead of the fraction 0.6.
    for (const Case& c : std::vector<Case>{{3500, 2975, 0.15}, {3500, 3600, 0}, {0.5, 0.2, 0.3}}) {
        startCapture(c.baseline);
        TelemetrySample sample = quiet();
        sample.pFreqMHz = c.pFreqMHz;
        sample.gpuFreqMHz = 1050;
        // Critical pressure makes this one sample record an event, which carries both clock drops.
        sample.thermalState = ThermalPressureLevel::critical;
        feed(sample);
        const auto events = eventsOfType("thermal_pressure");
        ASSERT_EQ(events.size(), 1u) << c.baseline;
        EXPECT_NEAR(events.front().cpuDrop, c.cpuDrop, 1e-12) << c.baseline << " " << c.pFreqMHz;
        // The GPU baseline stays at 1400 in each case: 1 - 1050 / 1400 = 0.25.
        EXPECT_NEAR(events.front().gpuDrop, 0.25, 1e-12);
    }
}

TEST_F(CaptureThrottleEventTest, ABurstRampIsRecordedAtMostOnceEveryTwoSecondsOfSampleTime) {
    // Two samples 0.25 s apart: +600 MHz (2400 MHz/s), +12 W (48 W/s), GPU at 85 %.
    const auto burstAfter = [&](Seconds gap) {
        TelemetrySample before = quiet();
        before.timestamp = next_ + gap;
        before.cpuTempC = 80;
        before.gpuUtilPct = 85;
        TelemetrySample after = before;
        after.timestamp = before.timestamp + Seconds(0.25);
        after.gpuFreqMHz += 600;
        after.totalPowerW += 12;
        feed(before);
        feed(after);
        // Carries the end of this burst into the sample series, so the next call's gap builds on
        // it and sample time keeps moving forward.
        next_ = after.timestamp;
        return after.timestamp;
    };
    burstAfter(Seconds(0));
    EXPECT_EQ(eventsOfType("burst_ramp").size(), 1u);
    // 1.5 s after that event: too soon.
    burstAfter(Seconds(1.25));
    EXPECT_EQ(eventsOfType("burst_ramp").size(), 1u);
    // 2.0 s after the first event.
    burstAfter(Seconds(0.25));
    EXPECT_EQ(eventsOfType("burst_ramp").size(), 2u);
    EXPECT_EQ(eventsOfType("burst_ramp").back().severity, "high");
}

TEST_F(CaptureThrottleEventTest,
       BurstRatesNeedEveryConditionAndEqualTimesCountAsAFiftiethOfASecond) {
    // The load before and after is given separately, because a GPU below 80 % still qualifies when
    // its load rises fast enough: 50 to 68 does, 50 to 67 does not.
    struct Case {
        std::string name;
        double clockRise;
        double powerRise;
        double utilBefore;
        double utilAfter;
        double dt;
        bool burst;
    };
    // Two samples with the same timestamp must still give a verdict: a rise of 90 MHz with 2.25 W
    // is a burst, while 89 MHz or 2.2 W falls short. The other rows keep a step of 0.25 s and
    // change the load or the direction of the clock.
    const std::vector<Case> cases = {
        {"equal times, exactly the rates", 90, 2.25, 85, 85, 0, true},
        {"equal times, clock short", 89, 2.25, 85, 85, 0, false},
        {"equal times, power short", 90, 2.2, 85, 85, 0, false},
        {"GPU below 80 but rising by 18", 600, 12, 50, 68, 0.25, true},
        {"GPU below 80 rising by 17", 600, 12, 50, 67, 0.25, false},
        {"clock falling", -600, 12, 85, 85, 0.25, false},
    };
    for (const Case& c : cases) {
        // A new capture per case keeps the two-second spacing between bursts from hiding one that
        // follows an earlier case, and lets each count start at zero.
        restart();
        TelemetrySample before = quiet();
        // 80 °C is above the 77 °C limit, so heat never decides the result in this table.
        before.cpuTempC = 80;
        before.gpuUtilPct = c.utilBefore;
        TelemetrySample after = before;
        after.timestamp = before.timestamp + Seconds(c.dt);
        after.gpuUtilPct = c.utilAfter;
        after.gpuFreqMHz += c.clockRise;
        after.totalPowerW += c.powerRise;
        feed(before);
        feed(after);
        EXPECT_EQ(eventsOfType("burst_ramp").size(), c.burst ? 1u : 0u) << c.name;
    }
}

TEST_F(CaptureThrottleEventTest, NothingIsRecordedWhileNoCaptureRuns) {
    capture->beginCaptureStop(false);
    // The stop is only begun by the call above; the capture counts as stopped once the queued work
    // has run.
    ASSERT_TRUE(settle(*capture));
    ASSERT_FALSE(capture->profilingIsRunning());
    service = std::make_shared<FakeCaptureService>(log);
    TelemetrySample before = drooping();
    before.thermalState = ThermalPressureLevel::critical;
    for (int i = 0; i < 10; ++i) {
        feed(drooping());
    }
    feed(before);
    EXPECT_TRUE(service->events().empty());
}

}  // namespace
}  // namespace ordax
