/*
 * Checks what a control loop does when it is built, started, stopped, restarted and destroyed, and
 * which state outlives a stop. The background task sleeps on the harness's clock, so a test moves
 * it by one cycle by advancing that clock and then waiting until the task has asked for a sample
 * and gone back to sleep. Tests that need no task call tick directly. The harness's fakes record
 * fan calls, provider calls and notifications; tests clear the fan records before the step they
 * want to judge.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::LoopHarness;
using namespace std::chrono_literals;

// Lets the loop task run exactly one more cycle: the pause ends, the task asks
// for the latest sample, ticks on it if there is one, and sleeps again.
void runOneCycle(LoopHarness& h) {
    // Read before the clock moves: the task may ask as soon as it wakes, and a count taken later
    // could already include that call.
    const int before = h.provider->latestCalls();
    h.clock->advance(Seconds(0.25));
    ASSERT_TRUE(h.provider->waitForLatestCalls(before + 1));
    // The call is awaited first because it proves the task has woken; a sleeper seen after that
    // belongs to the next pause, so the tick in between has finished.
    ASSERT_TRUE(h.clock->waitForSleepers(1));
}

// Waits for the task's first cycle to end in its pause.
void awaitFirstPause(LoopHarness& h) {
    // The first cycle runs without a pause before it, so the clock need not be advanced.
    ASSERT_TRUE(h.provider->waitForLatestCalls(1));
    ASSERT_TRUE(h.clock->waitForSleepers(1));
}

TEST(ControlLoopLifecycle, ANewLoopIsIdleInSystemModeAndHasTouchedNoCollaborator) {
    LoopHarness h;
    EXPECT_EQ(h.loop.mode(), ControlMode::systemAuto);
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(h.loop.model(), Defaults::defaultModel());
    EXPECT_FALSE(h.loop.adaptiveModel());
    const ThrottleAssessment assessment = h.loop.latestThrottleAssessment();
    EXPECT_FALSE(assessment.isWarning || assessment.thermalPressureActive ||
                 assessment.strictCPUClockThrottleActive ||
                 assessment.strictGPUClockThrottleActive || assessment.systemConstraintActive);
    EXPECT_FALSE(assessment.reason || assessment.currentPFreqMHz || assessment.currentGPUFreqMHz);
    EXPECT_FALSE(h.loop.systemPreviewDecision());

    // The getters above ran before these counts, so reading the loop's state touches no
    // collaborator either.
    EXPECT_EQ(h.fans->reads(), 0);
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_TRUE(h.provider->startIntervals().empty());
    EXPECT_EQ(h.provider->latestCalls(), 0);
    EXPECT_EQ(h.store->writes(), 0u);
    EXPECT_TRUE(h.events->snapshot().empty());
    EXPECT_TRUE(h.notifications().empty());
}

TEST(ControlLoopLifecycle, ALoopWithoutCapabilityTrackerTicks) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.tick();
    ASSERT_EQ(h.notifications().size(), 1u);
    EXPECT_TRUE(h.lastNotification().decision);
    // The calibration stays empty without a tracker, yet the tick above still produced a decision.
    EXPECT_FALSE(h.loop.inspect().core.latestHardwareCapabilityCalibration);
}

TEST(ControlLoopLifecycle, StartingTwiceRunsOneTaskAndStartsTheProviderOnceAt250ms) {
    LoopHarness h;
    h.loop.start();
    h.loop.start();
    awaitFirstPause(h);
    // The two earlier calls come back to back; this one finds the task asleep in its pause.
    // Neither case may add a task or start the provider again.
    h.loop.start();
    runOneCycle(h);
    EXPECT_EQ(h.provider->startIntervals(), std::vector<std::int64_t>{250});
    // One task asks once per cycle: two cycles, two questions.
    EXPECT_EQ(h.provider->latestCalls(), 2);
    h.loop.stop();
}

TEST(ControlLoopLifecycle, NothingTicksOrNotifiesBeforeTheFirstSample) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    // Changing the mode may itself touch the fans; clearing leaves only what the task does.
    h.fans->clearRecords();
    h.loop.start();
    awaitFirstPause(h);
    runOneCycle(h);
    runOneCycle(h);
    EXPECT_TRUE(h.notifications().empty());
    EXPECT_EQ(h.fans->reads(), 0);

    // Set while the task sleeps, so the next cycle is the first to see it.
    h.provider->setSample(h.sample());
    runOneCycle(h);
    EXPECT_EQ(h.notifications().size(), 1u);
    h.loop.stop();
}

TEST(ControlLoopLifecycle, AnUnreplacedSampleIsTickedAgainAndEachSubscriberHearsOncePerTick) {
    LoopHarness h;
    // Atomic because the handler runs on the loop's task while the test reads it here. It is
    // destroyed before h, so the handler must be unsubscribed or the loop stopped before the test
    // ends.
    std::atomic<int> second = 0;
    const Uuid secondID =
        h.loop.subscribe([&](const TelemetrySample&, const std::optional<ControlDecision>&,
                             const ThrottleAssessment&) { ++second; });
    const TelemetrySample sample = h.sample();
    h.provider->setSample(sample);
    h.loop.start();
    awaitFirstPause(h);
    runOneCycle(h);
    runOneCycle(h);
    // The cycle that ran at start plus two more make three ticks, all on the one sample.
    ASSERT_EQ(h.notifications().size(), 3u);
    EXPECT_EQ(second, 3);
    for (const auto& notification : h.notifications()) {
        EXPECT_EQ(notification.sample.timestamp, sample.timestamp);
    }

    h.loop.unsubscribe(secondID);
    h.loop.unsubscribe(Uuid::random());  // unknown: nothing changes
    runOneCycle(h);
    EXPECT_EQ(h.notifications().size(), 4u);
    EXPECT_EQ(second, 3);
    h.loop.stop();
}

TEST(ControlLoopLifecycle, AThrowingSubscriberCostsTheOthersNothing) {
    LoopHarness h;
    h.loop.subscribe([](const TelemetrySample&, const std::optional<ControlDecision>&,
                        const ThrottleAssessment&) { throw std::runtime_error("handler"); });
    h.tick();
    // A second tick shows that the first throw did not end later deliveries.
    h.tick();
    EXPECT_EQ(h.notifications().size(), 2u);
}

TEST(ControlLoopLifecycle, StopBeforeAnyTickResetsTheFansOnceAndStopsTheProvider) {
    LoopHarness h;
    // The fans are handed back even though the loop was neither started nor ticked.
    h.loop.stop();
    EXPECT_EQ(h.fans->resets(), 1);
    EXPECT_EQ(h.provider->stops(), 1);
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
}

// The per-run state goes; mode, models, subscribers, run id, boundary, the last
// decision and the failure counts stay.
TEST(ControlLoopLifecycle, StopClearsThePerRunStateAndKeepsTheRest) {
    LoopHarness h;
    LearnedModel learnt = Defaults::defaultModel();
    // A value set by the test makes the model recognisable after the stop; the 88 below does the
    // same for the boundary, where it returns as the single observation.
    learnt.learnedThrottleTempC = 91;
    h.loop.updateModel(learnt);
    ThrottleBoundaryEstimate boundary;
    boundary.p50TempC = 88;
    ControlContextSnapshot snapshot;
    snapshot.quiescentSoCTempC = 44;
    h.loop.seedAdaptiveState(boundary, snapshot, AdaptiveNormalizerState{},
                             AdaptiveControllerParameters{});
    h.loop.setActiveProfilingRunID(7);
    h.loop.setMode(ControlMode::quiet);
    h.tick();
    // The first tick wrote normally and filled the cached readings; the next two fail, which
    // leaves the count at 2. The failure stays armed for the ticks after the stop.
    h.fans->failWrites("W");
    h.tick();
    h.tick();
    ASSERT_EQ(h.loop.inspect().fans.writeFailures, 2);

    // Taken before the stop to show that the state expected to vanish was really there, and to
    // compare what must stay.
    const auto before = h.loop.inspect();
    ASSERT_TRUE(before.core.lastDecision);
    ASSERT_FALSE(before.fans.lastValidFanReadings.empty());
    ASSERT_TRUE(before.estimators.slope.previousSample);
    h.fans->clearRecords();
    h.loop.stop();
    const auto after = h.loop.inspect();

    // The whole list is compared: a stop makes one reset and neither reads nor writes a fan.
    EXPECT_EQ(h.fans->calls(), std::vector<std::string>{"reset"});
    EXPECT_EQ(after.status, ControlStatus::automatic);
    EXPECT_EQ(after.authority.claim(), ControlAuthorityState::system);
    EXPECT_EQ(after.authority.holder(), ControlAuthorityState::system);
    EXPECT_FALSE(after.estimators.slope.previousSample);
    EXPECT_FALSE(after.authority.inFallback());
    EXPECT_TRUE(after.fans.lastValidFanReadings.empty());
    EXPECT_EQ(after.fans.throttleStreak, 0);
    EXPECT_FALSE(after.estimators.controlContextSnapshot);
    EXPECT_FALSE(after.estimators.adaptiveNormalizerState);
    EXPECT_FALSE(after.estimators.adaptiveControllerParameters);
    EXPECT_EQ(after.startup.state, StartupControlState::observe);
    EXPECT_FALSE(after.startup.enteredAt);
    EXPECT_FALSE(after.startup.lastChangeAt);
    EXPECT_FALSE(h.loop.systemPreviewDecision());

    EXPECT_EQ(after.core.mode, ControlMode::quiet);
    EXPECT_EQ(after.core.model, learnt);
    EXPECT_TRUE(after.core.hasLearnedReferenceModel);
    EXPECT_EQ(after.core.activeProfilingRunID, 7);
    // A stop keeps the last decision, whereas a hybrid release drops it.
    EXPECT_EQ(after.core.lastDecision, before.core.lastDecision);
    EXPECT_EQ(after.fans.writeFailures, 2);
    // The ticks rebuilt the seeded estimate from its one observation; a stop keeps both.
    ASSERT_TRUE(before.estimators.boundary.throttleBoundaryEstimate);
    EXPECT_EQ(after.estimators.boundary.throttleBoundaryEstimate,
              before.estimators.boundary.throttleBoundaryEstimate);
    EXPECT_EQ(after.estimators.boundary.throttleBoundaryObservations, std::vector<double>{88});
    EXPECT_EQ(after.estimators.contextWindow.size(), 0u);

    // The surviving write failures count on: three more make five.
    h.tick();
    h.tick();
    EXPECT_TRUE(h.eventsContaining("monitor+alert fallback").empty());
    h.tick();
    EXPECT_EQ(h.eventsContaining("Entering monitor+alert fallback").size(), 1u);
    // The subscriber survived too.
    EXPECT_EQ(h.notifications().size(), 6u);
}

TEST(ControlLoopLifecycle, StopEndsAnExternalCooldown) {
    LoopHarness h;
    // The mode is still systemAuto, so the authority seen after the tick comes from the cooldown
    // alone.
    h.loop.setExternalCooldownMaxFans(true);
    h.tick();
    ASSERT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    h.loop.stop();
    const auto state = h.loop.inspect().fans;
    EXPECT_FALSE(state.externalCooldownMaxFansActive);
    EXPECT_FALSE(state.externalCooldownHeldMaxOnce);
    EXPECT_EQ(state.externalCooldownDriftStreak, 0);
    // Leaves only the writes of the next tick, which would show a cooldown that had outlived the
    // stop.
    h.fans->clearRecords();
    h.tick();
    EXPECT_TRUE(h.fans->targets().empty()) << "system mode again: the fans are only read";
}

// A stop while a tick waits on the helper must not let that tick write the
// fans after they were handed back.
TEST(ControlLoopLifecycle, StopWaitsForTheTickInFlightBeforeHandingTheFansBack) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.fans->clearRecords();
    std::promise<void> readEntered;
    std::promise<void> releaseRead;
    auto release = releaseRead.get_future().share();
    // The hook runs inside the fan read and holds the tick there until releaseRead is set.
    h.fans->hookNextRead([&] {
        readEntered.set_value();
        release.wait();
    });
    h.provider->setSample(h.sample());
    h.loop.start();
    // From here on the tick is known to be in the middle of its read.
    readEntered.get_future().wait();

    // On a thread of its own: stop blocks until the tick ends, and the tick ends only once this
    // thread sets releaseRead.
    auto stopping = std::async(std::launch::async, [&] { h.loop.stop(); });
    // EXPECT rather than ASSERT: returning here would destroy the future, whose destructor waits
    // for the stop, while the read it depends on was never released.
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(h.fans->resets(), 0);
    releaseRead.set_value();
    stopping.get();

    const auto calls = h.fans->calls();
    ASSERT_FALSE(calls.empty());
    // The released tick may still make fan calls, but the reset has to come after them.
    EXPECT_EQ(calls.back(), "reset");
    EXPECT_EQ(h.fans->resets(), 1);
    // The tick in flight was finished and delivered, not dropped.
    EXPECT_EQ(h.notifications().size(), 1u);
}

TEST(ControlLoopLifecycle, AFailedResetAtStopIsTriedOnceAndNotReportedAsAutomatic) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.tick();
    h.fans->failResets(1);
    h.fans->clearRecords();
    h.loop.stop();
    EXPECT_EQ(h.fans->resets(), 1);
    // With the reset refused the fans were not handed back, so the loop keeps its claim to them.
    // The per-run state is cleared all the same, as the empty readings show.
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_TRUE(h.loop.inspect().fans.lastValidFanReadings.empty());
}

TEST(ControlLoopLifecycle, ARestartedLoopTicksAgainWithItsModeAndSubscribers) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.provider->setSample(h.sample());
    h.loop.start();
    awaitFirstPause(h);
    h.loop.stop();
    // Taken after the stop, when the task can add no more notifications.
    const std::size_t delivered = h.notifications().size();

    h.loop.start();
    // The count carries on over the restart: the first run asked once, so the second call belongs
    // to the new task.
    ASSERT_TRUE(h.provider->waitForLatestCalls(2));
    ASSERT_TRUE(h.clock->waitForSleepers(1));
    EXPECT_EQ(h.notifications().size(), delivered + 1);
    // The stop ended the provider too, so a restart has to start it again at the same interval.
    EXPECT_EQ(h.provider->startIntervals(), (std::vector<std::int64_t>{250, 250}));
    EXPECT_EQ(h.loop.mode(), ControlMode::performance);
    h.loop.stop();
}

TEST(ControlLoopLifecycle, DestroyingARunningLoopEndsItsTask) {
    // Held by pointer so that the test chooses the moment of destruction. No stop is called and
    // the clock is not advanced again, so the destructor itself has to end the sleeping task.
    auto h = std::make_unique<LoopHarness>();
    h->provider->setSample(h->sample());
    h->loop.start();
    awaitFirstPause(*h);
    h.reset();  // must not hang or touch freed state
}

}  // namespace
}  // namespace ordax
