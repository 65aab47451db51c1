/*
 * Drives a control loop through a harness of fake fans, clock, event log and store, and checks
 * what each command leaves behind. A test brings the loop into a starting state, clears the fan
 * records or notes the event count, issues one command and then compares state, fan calls and
 * messages, so that the setup does not enter the comparison. Two notions of authority run through
 * the checks: the one the loop claims for its mode, and the one that follows from fan writes and
 * resets that really went through. Retry and grace periods are tested by moving the fake clock, so
 * the order of clock steps, scripted failures and ticks matters.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::LoopHarness;

// The pair test walks this list twice: 4 x 4 = 16 pairs, 4 of them a mode onto itself. A mode
// missing here is not covered by that test.
constexpr ControlMode kModes[] = {ControlMode::systemAuto, ControlMode::quiet,
                                  ControlMode::quietHybrid, ControlMode::performance};
// Taken from the defaults, so the expected end of a grace, the time of the mode change plus this,
// follows a changed default.
const Seconds kGrace{Defaults::hybridTakeoverObserveGraceSeconds};

// The fans cannot be read any more and nothing is cached: the next quiet tick
// falls back. Leaves the loop in quiet mode with the fallback in force.
void enterFallbackInQuiet(LoopHarness& h) {
    // The order matters. The mode change comes while reads still work, the stop then leaves
    // nothing cached, and only after that do reads fail. With a cached inventory a first failed
    // read would be bridged instead of causing the fallback.
    h.loop.setMode(ControlMode::quiet);
    h.loop.stop();
    h.fans->failReads("E");
    h.tick();
    // Reads succeed again from here, so what a test sees next comes from the fallback state and
    // not from a helper that still fails.
    h.fans->failReads(std::nullopt);
    // A failed ASSERT returns from this function only; the calling test runs on, and its own
    // checks then fail as well.
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    // Drops the calls made on the way into the fallback, so callers count fan calls from zero.
    // Events are not dropped, which is why callers note the event count themselves.
    h.fans->clearRecords();
}

// Returns the messages from index first onwards, in order. With three messages and first = 2 it
// gives the third; with first equal to the count it gives an empty list. A larger first would move
// the iterator past the end, so pass a count taken earlier from the same harness.
std::vector<std::string> messagesSince(LoopHarness& h, std::size_t first) {
    const auto all = h.eventMessages();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

TEST(SetMode, EveryModePairEndsInTheStateItsTargetModeImplies) {
    for (ControlMode from : kModes) {
        for (ControlMode to : kModes) {
            SCOPED_TRACE(std::string(toString(from)) + " -> " + std::string(toString(to)));
            // A new harness for each pair keeps the events, the cached fans and the clock of one
            // pair out of the next.
            LoopHarness h;
            h.loop.setMode(from);
            // One tick in the first mode gives the loop some state that the second command could
            // wrongly keep or wrongly discard.
            h.tick();
            const auto before = h.loop.inspect();
            h.fans->clearRecords();
            const std::size_t eventsBefore = h.eventMessages().size();
            // The clock is not moved between this line and the checks, so the times the mode
            // change sets can be compared for equality.
            const Date now = h.clock->now();

            h.loop.setMode(to);
            const auto state = h.loop.inspect();
            if (from == to) {
                // The mode already chosen changes nothing, not even the
                // smoothed risk or a quiet-hybrid grace.
                EXPECT_EQ(state.core, before.core);
                EXPECT_EQ(state.startup, before.startup);
                EXPECT_EQ(state.hybrid, before.hybrid);
                EXPECT_EQ(state.loadBiases, before.loadBiases);
                EXPECT_TRUE(h.fans->calls().empty());
                EXPECT_EQ(h.fans->reads(), 0);
                EXPECT_TRUE(messagesSince(h, eventsBefore).empty());
                continue;
            }
            // The expectations below follow from this one property of the target mode and not from
            // the mode that was left.
            const bool systemByDefault = usesSystemAuthorityByDefault(to);
            EXPECT_EQ(state.core.mode, to);
            // This is the claim that goes with the mode. It can differ from
            // controlAuthorityState(), which the cooldown tests below check against the writes and
            // resets that took place.
            EXPECT_EQ(state.authority.claim(), systemByDefault ? ControlAuthorityState::system
                                                               : ControlAuthorityState::ordax);
            EXPECT_EQ(state.status,
                      systemByDefault ? ControlStatus::automatic : ControlStatus::manual);
            // A system mode sends its reset whatever came before: systemAuto to quietHybrid
            // expects one too, although Ordax claimed nothing in between.
            EXPECT_EQ(h.fans->resets(), systemByDefault ? 1 : 0);
            // A mode under Ordax's control reads the fans once within the command but sets no
            // target; writing is left to the ticks.
            EXPECT_EQ(h.fans->reads(), systemByDefault ? 0 : 1);
            EXPECT_TRUE(h.fans->targets().empty());
            EXPECT_EQ(messagesSince(h, eventsBefore),
                      std::vector<std::string>{"Mode changed to " + std::string(displayName(to))});

            // The grace belongs to quietHybrid alone, so a change to another mode must also remove
            // one that is still running.
            if (to == ControlMode::quietHybrid) {
                EXPECT_EQ(state.hybrid.takeoverGraceUntil, now + kGrace);
            } else {
                EXPECT_FALSE(state.hybrid.takeoverGraceUntil);
            }
            // The startup state is the same for all targets. What differs is the two times, which
            // are set only where Ordax takes control.
            EXPECT_EQ(state.startup.state, StartupControlState::observe);
            if (systemByDefault) {
                EXPECT_FALSE(state.startup.enteredAt);
                EXPECT_FALSE(state.startup.lastChangeAt);
                EXPECT_FALSE(state.core.lastDecision);
            } else {
                EXPECT_EQ(state.startup.enteredAt, now);
                EXPECT_EQ(state.startup.lastChangeAt, now);
            }
            // The smoothed risk starts afresh with a new mode.
            EXPECT_EQ(state.hybrid.riskEMA, 0.0);
            EXPECT_EQ(state.loadBiases.burstRiskBoost, 0);
            EXPECT_FALSE(state.loadBiases.lastLoadBiasUpdateAt);
            // Holds for systemAuto as well: the command computes no preview, the next tick does.
            EXPECT_FALSE(h.loop.systemPreviewDecision());
        }
    }
}

// Choosing the mode in force is no change, so it cannot serve as a way out of the fallback. The
// status stays as it was, and the helper is not asked, neither by a read nor by a reset.
TEST(SetMode, QuietAgainChangesNothingAndKeepsAnActiveFallback) {
    LoopHarness h;
    enterFallbackInQuiet(h);
    const std::size_t eventsBefore = h.eventMessages().size();
    h.loop.setMode(ControlMode::quiet);
    EXPECT_TRUE(messagesSince(h, eventsBefore).empty());
    EXPECT_TRUE(h.loop.inspect().authority.inFallback());
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_EQ(h.fans->reads(), 0);
    EXPECT_TRUE(h.fans->calls().empty());
}

// Silently means that the mode change is the single message. The other ways out of a fallback,
// tested next, announce its end first.
TEST(SetMode, SystemModeClearsTheFallbackSilentlyAndReleasesTheFans) {
    LoopHarness h;
    enterFallbackInQuiet(h);
    const std::size_t eventsBefore = h.eventMessages().size();
    h.loop.setMode(ControlMode::systemAuto);
    EXPECT_EQ(messagesSince(h, eventsBefore), std::vector<std::string>{"Mode changed to System"});
    EXPECT_FALSE(h.loop.inspect().authority.inFallback());
    // The fallback has already handed the fans back, yet the change to system mode sends a reset
    // of its own.
    EXPECT_EQ(h.fans->calls(), std::vector<std::string>{"reset"});
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
}

TEST(SetMode, ChangingOutOfAFallbackAnnouncesItsEndBeforeTheModeChange) {
    struct Case {
        ControlMode to;
        ControlStatus status;
        std::vector<std::string> calls;
    };
    // quietHybrid gives the fans to the system and so expects a reset. performance stays with
    // Ordax and expects no call at all, since targets are written by ticks.
    for (const Case& c : {Case{ControlMode::quietHybrid, ControlStatus::automatic, {"reset"}},
                          Case{ControlMode::performance, ControlStatus::manual, {}}}) {
        SCOPED_TRACE(std::string(toString(c.to)));
        LoopHarness h;
        enterFallbackInQuiet(h);
        const std::size_t eventsBefore = h.eventMessages().size();
        const Date now = h.clock->now();
        h.loop.setMode(c.to);
        // Comparing the whole list also fixes the order: the end of the fallback comes before the
        // mode change, with nothing between or after them.
        EXPECT_EQ(messagesSince(h, eventsBefore),
                  (std::vector<std::string>{"Fallback cleared after mode change",
                                            "Mode changed to " + std::string(displayName(c.to))}));
        const auto state = h.loop.inspect();
        EXPECT_FALSE(state.authority.inFallback());
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(h.fans->calls(), c.calls);
        if (c.to == ControlMode::quietHybrid) {
            EXPECT_FALSE(state.startup.enteredAt);
            EXPECT_EQ(state.hybrid.takeoverGraceUntil, now + kGrace);
        }
    }
}

TEST(SetMode, TheModeAlreadyChosenLeavesTheGraceAndStartupAlone) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quietHybrid);
    const auto grace = h.loop.inspect().hybrid.takeoverGraceUntil;
    // Without this step a grace started anew would end at the same time as the old one, and the
    // test could not tell them apart. With it, a restart would end 3 s later.
    h.clock->advance(Seconds(3));
    h.loop.setMode(ControlMode::quietHybrid);
    EXPECT_EQ(h.loop.inspect().hybrid.takeoverGraceUntil, grace);

    // A real change this time: it sets the startup times and ends the grace, which the last check
    // confirms.
    h.loop.setMode(ControlMode::quiet);
    const auto entered = h.loop.inspect().startup;
    h.clock->advance(Seconds(3));
    h.loop.setMode(ControlMode::quiet);
    EXPECT_EQ(h.loop.inspect().startup.enteredAt, entered.enteredAt);
    EXPECT_FALSE(h.loop.inspect().hybrid.takeoverGraceUntil);
}

TEST(SetMode, AFailedReleaseWarnsBeforeTheModeChangeAndLeavesTheHelperUnavailable) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    // The tick lets Ordax write the fans, so the release that fails below concerns fans it really
    // holds.
    h.tick();
    // Makes the next reset fail once; the text R must come back at the end of the warning.
    h.fans->failResets(1, "R");
    const std::size_t eventsBefore = h.eventMessages().size();
    h.loop.setMode(ControlMode::systemAuto);
    const auto events = h.events->snapshot();
    // An ASSERT, because the next lines index into the list and would read past its end if an
    // event were missing.
    ASSERT_EQ(events.size(), eventsBefore + 2);
    EXPECT_EQ(events[eventsBefore].message, "Failed to release fan control in System mode: R");
    EXPECT_EQ(events[eventsBefore].level, EventLevel::warning);
    EXPECT_EQ(events[eventsBefore + 1].message, "Mode changed to System");
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    // The mode has changed, but the reset did not go through, so Ordax is still named as the one
    // holding the fans.
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
}

TEST(SetMode, AFailedReadInQuietIsBridgedOrFallsBackLikeATick) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);  // caches the fans
    // This failure is the first in a row and the fans are cached, so the loop reports degraded
    // telemetry and carries on without a fallback.
    h.fans->scriptReadFailure("E");
    h.loop.setMode(ControlMode::quiet);
    EXPECT_EQ(h.eventsContaining("Fan telemetry degraded").size(), 1u);
    EXPECT_FALSE(h.loop.inspect().authority.inFallback());

    // A command calls the fans again only once the contact interval after a failed call passed.
    h.clock->advance(FanAuthority::kContactInterval);
    // A read that succeeds but lists no fans counts as a failure here: it raises the second
    // degraded message, and the failing tick that follows is then the second in a row.
    h.fans->scriptRead({});
    h.loop.setMode(ControlMode::performance);  // a change: the read count starts again
    EXPECT_EQ(h.eventsContaining("Fan telemetry degraded").size(), 2u);

    h.fans->scriptReadFailure("E");
    h.tick();  // the second failure in a row
    const auto fallback = h.eventsContaining("monitor+alert fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].message,
              "Entering monitor+alert fallback; releasing fan control (Fan telemetry read failure: "
              "E)");
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    // The fallback's release went through, so the system holds the fans, while the chosen mode
    // stays performance.
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(h.loop.mode(), ControlMode::performance);
}

// The store write of a mode change's events runs after the operation has
// given way, and asks about the profiling run then.
TEST(SetMode, ItsEventsAreStoredByTheRunActiveWhenTheWriteRuns) {
    {
        LoopHarness h;
        // The hook fires during the read inside setMode, so the run begins after the command has
        // started. The event is stored all the same, because the run is looked up at the time of
        // the write.
        h.fans->hookNextRead([&] { h.loop.setActiveProfilingRunID(5); });
        h.loop.setMode(ControlMode::quiet);
        EXPECT_EQ(h.store->runtimeEventMessages(),
                  std::vector<std::string>{"Mode changed to Quiet"});
    }
    {
        LoopHarness h;
        h.loop.setActiveProfilingRunID(5);
        // The reverse case: a run is active when the command starts but has ended by the time of
        // the write, so nothing is stored.
        h.fans->hookNextRead([&] { h.loop.setActiveProfilingRunID(std::nullopt); });
        h.loop.setMode(ControlMode::quiet);
        EXPECT_TRUE(h.store->runtimeEventMessages().empty());
    }
}

// A hand-back that failed is not reported as done: the ticks that would name
// the system in charge try again, at most every 2 s, until one goes through.
TEST(FailedHandBack, AModeChangeIsRetriedAndReportedAutomaticOnlyAfterAReset) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.tick();
    // Two failures cover the reset of the mode change and the first retry; the third attempt
    // succeeds.
    h.fans->failResets(2);
    h.fans->clearRecords();
    h.loop.setMode(ControlMode::systemAuto);
    ASSERT_EQ(h.fans->resets(), 1);

    struct Step {
        double secondsLater;
        int resets;
        ControlStatus status;
        ControlAuthorityState authority;
    };
    // Time since the last attempt decides. At 0.25 s nothing is sent; 0.25 + 1.75 = 2 s brings the
    // second reset, which fails and starts the wait anew. One second later is too soon, and the
    // next second completes 2 s again, so the third reset succeeds. The last step shows that no
    // reset follows a success.
    const Step steps[] = {
        {0.25, 1, ControlStatus::helperUnavailable, ControlAuthorityState::ordax},
        {1.75, 2, ControlStatus::helperUnavailable, ControlAuthorityState::ordax},
        {1.0, 2, ControlStatus::helperUnavailable, ControlAuthorityState::ordax},
        {1.0, 3, ControlStatus::automatic, ControlAuthorityState::system},
        {2.5, 3, ControlStatus::automatic, ControlAuthorityState::system},
    };
    for (const Step& step : steps) {
        h.clock->advance(Seconds(step.secondsLater));
        // The table alone moves the clock, and the tick runs at exactly that time.
        h.loop.tickNow(h.sample());
        EXPECT_EQ(h.fans->resets(), step.resets);
        EXPECT_EQ(h.loop.status(), step.status);
        EXPECT_EQ(h.loop.controlAuthorityState(), step.authority);
        // Subscribers get no decision in system mode, not even while the hand-back is still open.
        EXPECT_FALSE(h.lastNotification().decision);
    }
}

TEST(FailedHandBack, QuietHybridObservesAsHelperUnavailableUntilTheResetGoesThrough) {
    LoopHarness h;
    h.fans->failResets(1);
    h.loop.setMode(ControlMode::quietHybrid);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    // Too soon for a retry, so the failed attempt still sets the status although the mode only
    // observes.
    h.tick();
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    h.clock->advance(Seconds(2));
    h.tick();
    // One reset from the mode change, which failed, and one from the retry after 2 s.
    EXPECT_EQ(h.fans->resets(), 2);
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_TRUE(h.fans->targets().empty());
}

TEST(FailedHandBack, EndingACooldownInSystemModeIsRetried) {
    LoopHarness h;
    h.loop.setExternalCooldownMaxFans(true);
    // With the cooldown on, the tick writes the fans. From then on there is something to hand
    // back.
    h.tick();
    h.fans->failResets(1);
    h.loop.setExternalCooldownMaxFans(false);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    // The release is announced once even though its reset failed; the status and the authority are
    // what show that the fans are still held.
    EXPECT_EQ(h.eventsContaining("External cooldown max fans released").size(), 1u);
    h.clock->advance(Seconds(2));
    h.tick();
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
}

TEST(FailedHandBack, TheFallbackNamesTheSystemInChargeOnlyOnceItsReleaseWentThrough) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.tick();  // Ordax's writes hold the fans
    h.fans->failWrites("W");
    // Four failed writes are not enough for the fallback. The failing reset is set up only now,
    // right before the fifth, so that it meets the release of the fallback itself.
    h.ticks(4);
    h.fans->failResets(1);
    h.tick();  // the fifth failed write: the fallback, whose release fails
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    h.fans->failReads("E");  // nor does the helper answer the fallback's retry
    EXPECT_EQ(h.fans->resets(), 1);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    // The baseline for the two ticks that follow, which together may add one read.
    const int reads = h.fans->reads();

    h.tick();  // monitoring, too soon to try again
    EXPECT_EQ(h.fans->resets(), 1);
    h.clock->advance(Seconds(2));
    h.tick();
    EXPECT_EQ(h.fans->resets(), 2);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable) << "still in the fallback";
    EXPECT_EQ(h.fans->reads(), reads + 1) << "monitoring reads only to ask for the helper";
    // Once the release has gone through, the fallback sends no further reset, although it is still
    // in force.
    h.tick();
    EXPECT_EQ(h.fans->resets(), 2);
}

TEST(ExternalCooldown, SwitchingOnAndOffRaisesOneEventEachAndSetsTheImpliedAuthority) {
    struct Case {
        ControlMode mode;
        ControlStatus statusAfter;
        ControlAuthorityState authorityAfter;
    };
    for (const Case& c :
         {Case{ControlMode::systemAuto, ControlStatus::automatic, ControlAuthorityState::system},
          Case{ControlMode::quietHybrid, ControlStatus::automatic, ControlAuthorityState::system},
          Case{ControlMode::quiet, ControlStatus::manual, ControlAuthorityState::ordax},
          Case{ControlMode::performance, ControlStatus::manual, ControlAuthorityState::ordax}}) {
        SCOPED_TRACE(std::string(toString(c.mode)));
        LoopHarness h;
        h.loop.setMode(c.mode);
        h.tick();
        h.fans->clearRecords();
        const ControlAuthorityState before = h.loop.controlAuthorityState();
        h.loop.setExternalCooldownMaxFans(true);
        // The repeated call must add neither a second event nor a fan call.
        h.loop.setExternalCooldownMaxFans(true);
        EXPECT_EQ(h.eventsContaining("External cooldown max fans enabled").size(), 1u);
        EXPECT_EQ(h.loop.status(), ControlStatus::manual);
        EXPECT_EQ(h.loop.inspect().authority.claim(), ControlAuthorityState::ordax);
        EXPECT_EQ(h.loop.controlAuthorityState(), before) << "until the ticks write the fans";
        // A decision made before the cooldown no longer applies, so the command drops it instead
        // of leaving it until the next tick.
        EXPECT_FALSE(h.loop.inspect().core.lastDecision);
        EXPECT_TRUE(h.fans->calls().empty()) << "the ticks write the fans";

        h.loop.setExternalCooldownMaxFans(false);
        h.loop.setExternalCooldownMaxFans(false);
        EXPECT_EQ(h.eventsContaining("External cooldown max fans released").size(), 1u);
        // One reset for two calls, in quiet and performance too: Ordax gives the fans back first
        // and takes them again with its next write.
        EXPECT_EQ(h.fans->resets(), 1);
        EXPECT_EQ(h.loop.status(), c.statusAfter);
        EXPECT_EQ(h.loop.inspect().authority.claim(), c.authorityAfter);
        // The reset went through: the fans are the system's until Ordax writes them again.
        EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
        // In quiet and performance this tick writes the fans and makes Ordax the holder again. In
        // the two system modes it changes nothing.
        h.tick();
        EXPECT_EQ(h.loop.controlAuthorityState(), c.authorityAfter);
    }
}

TEST(ExternalCooldown, WhileTheFallbackIsInForceTheStatusStaysHelperUnavailable) {
    LoopHarness h;
    enterFallbackInQuiet(h);
    h.loop.setExternalCooldownMaxFans(true);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    h.loop.setExternalCooldownMaxFans(false);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    // Claim and holder differ here: the mode is still quiet, which claims the fans for Ordax, but
    // the last thing that happened to them was the fallback's release.
    EXPECT_EQ(h.loop.inspect().authority.claim(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system)
        << "no fan was written since the fallback handed them back";
}

TEST(ModelUpdates, AdaptivePredictorChangesAreAnnouncedAndALearnedModelIsNot) {
    LoopHarness h;
    AdaptiveLeadModel adaptive = Defaults::defaultAdaptiveModel();
    adaptive.predictorName = "ridge-lead";
    adaptive.version = 7;
    h.loop.updateAdaptiveModel(adaptive);
    EXPECT_EQ(h.loop.adaptiveModel(), adaptive);
    h.loop.updateAdaptiveModel(std::nullopt);
    EXPECT_FALSE(h.loop.adaptiveModel());
    EXPECT_EQ(h.eventMessages(),
              (std::vector<std::string>{"Adaptive predictor active: ridge-lead (v7)",
                                        "Adaptive predictor inactive; using baseline policy"}));

    LearnedModel learnt = Defaults::defaultModel();
    // One changed value is enough to tell this model from the default the loop starts with.
    learnt.baselinePFreqMHz = 3333;
    h.loop.updateModel(learnt);
    EXPECT_EQ(h.loop.model(), learnt);
    EXPECT_TRUE(h.loop.inspect().core.hasLearnedReferenceModel);
    // Still the two messages of the adaptive model, so replacing the learned model added none.
    EXPECT_EQ(h.eventMessages().size(), 2u);
}

TEST(ModelUpdates, ARecordedEventKeepsItsLevelAndTypeAndReachesTheStoreDuringARun) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(9);
    RuntimeEvent event{Uuid::random(), h.clock->now(), "capture started", EventLevel::warning,
                       RuntimeEventType::bandingDetected};
    h.loop.recordRuntimeEvent(event);
    // Compares whole events, so an id, time, level or type altered on the way would fail as well
    // as a changed message.
    EXPECT_EQ(h.events->snapshot(), std::vector<RuntimeEvent>{event});
    EXPECT_EQ(h.store->runtimeEventMessages(), std::vector<std::string>{"capture started"});
}

TEST(SeedAdaptiveState, ABoundaryBecomesTheOnlyObservationAndAbsentRecordsClearTheirFields) {
    LoopHarness h;
    ThrottleBoundaryEstimate boundary;
    boundary.p50TempC = 86.5;
    ControlContextSnapshot snapshot;
    snapshot.quiescentTotalPowerW = 9;
    AdaptiveControllerParameters parameters;
    parameters.source = "learnt";
    h.loop.seedAdaptiveState(boundary, snapshot, AdaptiveNormalizerState{}, parameters);
    auto state = h.loop.inspect().estimators;
    EXPECT_EQ(state.boundary.throttleBoundaryEstimate, boundary);
    // The median of the boundary, 86.5, seeds the list of observations as its single entry.
    EXPECT_EQ(state.boundary.throttleBoundaryObservations, std::vector<double>{86.5});
    EXPECT_EQ(state.controlContextSnapshot, snapshot);
    EXPECT_EQ(state.adaptiveControllerParameters, parameters);

    // Seeding replaces all four records. An absent one clears what was there and does not mean
    // that the old one stays.
    h.loop.seedAdaptiveState(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    state = h.loop.inspect().estimators;
    EXPECT_FALSE(state.boundary.throttleBoundaryEstimate);
    EXPECT_FALSE(state.controlContextSnapshot);
    EXPECT_FALSE(state.adaptiveNormalizerState);
    EXPECT_FALSE(state.adaptiveControllerParameters);
    // The exception: the observations survive when no boundary is given, although the estimate
    // made from them is gone.
    EXPECT_EQ(state.boundary.throttleBoundaryObservations, std::vector<double>{86.5});
    EXPECT_TRUE(h.events->snapshot().empty());
}

// A tracker that starts from a stored calibration for a fixed machine.
class StoredCalibration final : public HardwareCapabilityStateStoring {
  public:
    explicit StoredCalibration(HardwareCapabilityCalibration calibration)
        : calibration_(std::move(calibration)) {}
    // Answers the same calibration for whatever identifier is asked.
    std::optional<HardwareCapabilityCalibration> load(const std::string&) override {
        return calibration_;
    }
    // Discards what the tracker wants to save, so a later load would still give the calibration
    // the test chose.
    void upsert(const HardwareCapabilityCalibration&) override {}

  private:
    HardwareCapabilityCalibration calibration_;
};

// Only the two evidence counts vary; the learned clocks and the trust verdict are fixed. A
// difference in readiness between two trackers therefore comes from the counts alone.
std::shared_ptr<HardwareCapabilityTracker> trackerWith(std::int64_t cpuEvidence,
                                                       std::int64_t gpuEvidence) {
    HardwareCapabilityCalibration calibration;
    calibration.modelIdentifier = "Mac-test";
    calibration.cpu.learnedHighQualifiedMHz = 3400;
    calibration.cpu.readinessEvidenceCount = cpuEvidence;
    calibration.gpu.learnedHighQualifiedMHz = 1350;
    calibration.gpu.readinessEvidenceCount = gpuEvidence;
    calibration.gpu.grantedStateTrust = {5, 0, GPUProbeTrustVerdict::trusted};
    auto tracker = std::make_shared<HardwareCapabilityTracker>(
        std::make_shared<StoredCalibration>(calibration),
        [] { return MachineCapabilityIdentity{"Mac-test"}; });
    TelemetrySample idle;  // loads the stored calibration and qualifies nothing
    tracker->ingest(idle);
    return tracker;
}

// The plain harness has no stored calibration, so the baselines come from the default model, and
// the learned values stay absent instead of being zero.
TEST(ClockWindowConfiguration, WithoutCalibrationItHoldsTheModelsBaselinesAndIsNotReady) {
    LoopHarness h;
    const auto config = h.loop.liveGPUClockWindowAnalysisConfig();
    EXPECT_FALSE(config.strictFloorRatio);
    EXPECT_EQ(config.baselineGPUFreqMHz, Defaults::defaultModel().baselineGPUFreqMHz);
    EXPECT_EQ(config.baselinePFreqMHz, Defaults::defaultModel().baselinePFreqMHz);
    EXPECT_FALSE(config.learnedGPUHighQualifiedMHz);
    EXPECT_FALSE(config.gpuReadyForJudgment);
    EXPECT_EQ(config.gpuGrantedStateTrustVerdict, GPUProbeTrustVerdict::unknown);
    EXPECT_FALSE(config.learnedCPUHighQualifiedMHz);
    EXPECT_FALSE(config.cpuReadyForJudgment);
    EXPECT_FALSE(h.loop.hardwareCapabilityCalibrationSnapshot());
}

TEST(ClockWindowConfiguration, IsReadyWithFourGPUAndThreeCPUObservations) {
    struct Case {
        std::int64_t cpuEvidence;
        std::int64_t gpuEvidence;
        bool cpuReady;
        bool gpuReady;
    };
    // The first case is one short of each threshold, the second meets both exactly. The learned
    // clocks and the verdict are reported in both, so a reader of the configuration must look at
    // the ready flags and not at whether a clock is present.
    for (const Case& c : {Case{2, 3, false, false}, Case{3, 4, true, true}}) {
        SCOPED_TRACE(c.gpuEvidence);
        LoopHarness h(trackerWith(c.cpuEvidence, c.gpuEvidence));
        const auto config = h.loop.liveGPUClockWindowAnalysisConfig();
        EXPECT_EQ(config.cpuReadyForJudgment, c.cpuReady);
        EXPECT_EQ(config.gpuReadyForJudgment, c.gpuReady);
        EXPECT_EQ(config.learnedGPUHighQualifiedMHz, 1350);
        EXPECT_EQ(config.learnedCPUHighQualifiedMHz, 3400);
        EXPECT_EQ(config.gpuGrantedStateTrustVerdict, GPUProbeTrustVerdict::trusted);
        const auto snapshot = h.loop.hardwareCapabilityCalibrationSnapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->gpu.readinessEvidenceCount, c.gpuEvidence);
    }
}

TEST(ClockWindowConfiguration, TakesOnlyAFloorRatioStrictlyBetweenZeroAndOne) {
    struct Case {
        double ratio;
        std::optional<double> expected;
    };
    for (const Case& c :
         {Case{1.0, std::nullopt}, Case{0, std::nullopt},
          Case{std::numeric_limits<double>::quiet_NaN(), std::nullopt}, Case{0.85, 0.85}}) {
        SCOPED_TRACE(c.ratio);
        LoopHarness h;
        AdaptiveControllerParameters parameters;
        parameters.strictGPUClockFloorRatio = c.ratio;
        h.loop.seedAdaptiveState(std::nullopt, std::nullopt, std::nullopt, parameters);
        EXPECT_EQ(h.loop.liveGPUClockWindowAnalysisConfig().strictFloorRatio, c.expected);
    }
}

TEST(FanInventory, AnswersAFreshCleanedReadAndTheCacheOnlyWhenTheReadFails) {
    LoopHarness h;
    EXPECT_EQ(h.loop.currentFanInventorySnapshot(),
              (std::vector<FanLimits>{FakeFanController::fan(0), FakeFanController::fan(1)}));

    // The first snapshot filled the cache, so this failed read is answered with the same two fans.
    h.fans->scriptReadFailure("E");
    EXPECT_EQ(h.loop.currentFanInventorySnapshot(),
              (std::vector<FanLimits>{FakeFanController::fan(0), FakeFanController::fan(1)}));

    // The read that failed keeps the contact schedule: until the next turn the
    // snapshot answers the cache without calling.
    const int reads = h.fans->reads();
    EXPECT_EQ(h.loop.currentFanInventorySnapshot(),
              (std::vector<FanLimits>{FakeFanController::fan(0), FakeFanController::fan(1)}));
    EXPECT_EQ(h.fans->reads(), reads);
    h.clock->advance(FanAuthority::kContactInterval);

    // An empty list is a valid answer that there are no fans, so the snapshot is absent even
    // though the cache could still supply two.
    h.fans->scriptRead({});
    EXPECT_FALSE(h.loop.currentFanInventorySnapshot()) << "an empty read does not ask the cache";

    // A new harness has cached nothing, so a failing read leaves it without an answer.
    LoopHarness empty;
    empty.fans->failReads("E");
    EXPECT_FALSE(empty.loop.currentFanInventorySnapshot());

    const auto state = h.loop.inspect();
    // Asking for the inventory must not push the loop towards its fallback: no failure is left in
    // the count and no event is raised.
    EXPECT_EQ(state.fans.readFailures, 0);
    EXPECT_TRUE(h.events->snapshot().empty());
}

}  // namespace
}  // namespace ordax
