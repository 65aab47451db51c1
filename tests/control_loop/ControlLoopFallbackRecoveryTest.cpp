// The monitor+alert fallback ends by itself: while it holds, the loop asks the
// helper again with a read on a fixed schedule, and once the fans read it
// takes them back as a change into the current mode would.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopFailure.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::LoopHarness;

// The loop asks the helper again this long after the fallback began, and as
// long after each retry that found no fans.
const Seconds kRetryInterval{2.0};

// Ticks a quarter second apart until `done` holds, at most `limit` ticks;
// how many ticks it took, or -1.
int ticksUntil(LoopHarness& h, const std::function<bool()>& done, int limit = 400) {
    for (int ticks = 1; ticks <= limit; ++ticks) {
        h.tick();
        if (done()) {
            return ticks;
        }
    }
    return -1;
}

const std::vector<std::string> kEveryFanWritten = {"manual 0 on", "target 0", "manual 1 on",
                                                   "target 1"};

// A helper that is not there: the fallback starts when the mode change cannot
// read the fans, the failed retries come once every interval and leave no
// trace, and the first one after the helper's return ends the fallback, after
// which the next tick writes every fan.
TEST(FallbackRecovery, ALoopStartedWithoutTheHelperDrivesTheFansOnceTheHelperAnswers) {
    LoopHarness h;
    h.fans->failReads("Fan helper unavailable");
    h.loop.setMode(ControlMode::performance);
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    ASSERT_EQ(h.fans->reads(), 1);
    const auto eventsAtEntry = h.eventMessages();
    ASSERT_EQ(h.eventsContaining("Entering monitor+alert fallback").size(), 1u);

    // Ten seconds without a helper: a read every two seconds, the first
    // within five, and nothing else.
    std::vector<double> readAt;
    const Instant entered = h.clock->monotonicNow();
    for (int tick = 0; tick < 40; ++tick) {
        const int reads = h.fans->reads();
        const Instant at = h.clock->monotonicNow();
        h.tick();
        if (h.fans->reads() > reads) {
            readAt.push_back((at - entered).count());
        }
    }
    EXPECT_EQ(readAt, (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(h.eventMessages(), eventsAtEntry) << "a failed retry records nothing";
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_EQ(h.fans->calls(), std::vector<std::string>{"reset"}) << "only the fallback's";

    h.fans->failReads(std::nullopt);
    const int ticks = ticksUntil(h, [&] { return !h.loop.inspect().authority.inFallback(); });
    ASSERT_GT(ticks, 0);
    EXPECT_LE(ticks * 0.25, kRetryInterval.count());
    EXPECT_EQ(h.eventsContaining(std::string(kFanControlResumed)).size(), 1u);
    EXPECT_EQ(h.eventMessages().back(), kFanControlResumed)
        << "the subscribers hear of it with the tick that resumed";
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system)
        << "Ordax has not written a fan yet";
    EXPECT_EQ(h.loop.inspect().startup.enteredAt, h.clock->now() - Seconds(0.25))
        << "start-up begins again, as with a mode change";

    h.fans->clearRecords();
    h.tick();
    EXPECT_EQ(h.fans->calls(), kEveryFanWritten);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    ASSERT_TRUE(h.lastNotification().decision);
    EXPECT_EQ(h.eventsContaining(std::string(kFanControlResumed)).size(), 1u);
    EXPECT_TRUE(h.eventsContaining("Fallback cleared").empty());
}

// A helper that answers with no fans has no machine behind it: the fallback
// holds and the schedule goes on.
TEST(FallbackRecovery, AHelperWithoutFansDoesNotEndTheFallback) {
    LoopHarness h;
    h.fans->failReads("Fan helper unavailable");
    h.loop.setMode(ControlMode::quiet);
    h.fans->failReads(std::nullopt);
    h.fans->setFans({});
    h.ticks(20);
    EXPECT_TRUE(h.loop.inspect().authority.inFallback());
    EXPECT_EQ(h.fans->reads(), 1 + 2);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_TRUE(h.eventsContaining(std::string(kFanControlResumed)).empty());

    h.fans->setFans({FakeFanController::fan(0), FakeFanController::fan(1)});
    EXPECT_GT(ticksUntil(h, [&] { return !h.loop.inspect().authority.inFallback(); }), 0);
}

struct EndOfFallback {
    const char* name;
    ControlMode mode;
    // Switched on before the fans fail, or while the fallback holds.
    bool cooldownBefore;
    bool cooldownDuring;
    // What the retry that ends the fallback calls, and what it leaves.
    std::vector<std::string> retryCalls;
    ControlStatus statusAfter;
    ControlAuthorityState authorityAfter;
    // The targets the tick after it writes; empty: none.
    std::vector<double> nextTargets;
};

// The end of the fallback leaves what a change into the current mode would;
// a cooldown asked for meanwhile takes hold with the next tick.
TEST(FallbackRecovery, TheEndOfTheFallbackLeavesWhatAChangeIntoTheCurrentModeWould) {
    const std::vector<EndOfFallback> cases = {
        {"quiet, cooldown asked for during the fallback",
         ControlMode::quiet,
         false,
         true,
         {},
         ControlStatus::manual,
         // Ordax never wrote these fans: they are the system's until the next tick writes them.
         ControlAuthorityState::system,
         {6000, 6000}},
        // The fallback's own hand-back was answered and nothing of Ordax's holds a fan since:
        // there is nothing to hand back again.
        {"quiet hybrid with a cooldown",
         ControlMode::quietHybrid,
         true,
         false,
         {},
         ControlStatus::automatic,
         ControlAuthorityState::system,
         {6000, 6000}},
    };
    for (const EndOfFallback& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(c.mode);
        if (c.cooldownBefore) {
            h.loop.setExternalCooldownMaxFans(true);
        }
        h.fans->failReads("E");
        if (c.mode == ControlMode::quiet) {
            h.loop.stop();  // forgets the readings of the mode change
        }
        h.tick();
        ASSERT_TRUE(h.loop.inspect().authority.inFallback());
        if (c.cooldownDuring) {
            h.loop.setExternalCooldownMaxFans(true);
            EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
        }
        h.ticks(2);
        h.fans->failReads(std::nullopt);
        h.fans->clearRecords();
        ASSERT_GT(ticksUntil(h, [&] { return !h.loop.inspect().authority.inFallback(); }), 0);
        EXPECT_EQ(h.fans->calls(), c.retryCalls);
        EXPECT_EQ(h.loop.status(), c.statusAfter);
        EXPECT_EQ(h.loop.controlAuthorityState(), c.authorityAfter);
        if (c.mode == ControlMode::quietHybrid) {
            EXPECT_EQ(h.loop.inspect().hybrid.takeoverGraceUntil,
                      h.clock->now() - Seconds(0.25) +
                          Seconds(Defaults::hybridTakeoverObserveGraceSeconds));
        }

        h.fans->clearRecords();
        h.tick();
        std::vector<double> targets;
        for (const auto& [fan, rpm] : h.fans->targets()) {
            targets.push_back(rpm);
        }
        EXPECT_EQ(targets, c.nextTargets);
        EXPECT_EQ(h.loop.status(), ControlStatus::manual);
        EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    }
}

// A fallback entered by failed writes ends the same way, and a stop forgets
// the schedule together with the fallback.
TEST(FallbackRecovery, AFallbackAfterFailedWritesEndsOnceTheFansReadAgain) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.fans->failWrites("W");
    h.ticks(5);
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    h.fans->failWrites(std::nullopt);
    ASSERT_GT(ticksUntil(h, [&] { return !h.loop.inspect().authority.inFallback(); }), 0);
    h.fans->clearRecords();
    h.tick();
    EXPECT_EQ(h.fans->calls(), kEveryFanWritten);

    h.fans->failWrites("W");
    h.ticks(5);
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    h.loop.stop();
    EXPECT_FALSE(h.loop.inspect().authority.retryAt());
}

// What a stretch of ticks showed of the fallback: when it began and ended.
struct FallbackTimeline {
    std::vector<double> entries;
    std::vector<double> resumes;

    // Seconds from each entry to the resume after it.
    std::vector<double> waits() const {
        std::vector<double> found;
        for (std::size_t i = 0; i < resumes.size() && i < entries.size(); ++i) {
            found.push_back(resumes[i] - entries[i]);
        }
        return found;
    }
};

FallbackTimeline watchFallback(LoopHarness& h, int ticks) {
    FallbackTimeline timeline;
    const Instant start = h.clock->monotonicNow();
    bool active = h.loop.inspect().authority.inFallback();
    for (int tick = 0; tick < ticks; ++tick) {
        const double at = (h.clock->monotonicNow() - start).count();
        h.tick();
        const bool now = h.loop.inspect().authority.inFallback();
        if (now != active) {
            (now ? timeline.entries : timeline.resumes).push_back(at);
        }
        active = now;
    }
    return timeline;
}

const std::string kFallbackEntry = "Entering monitor+alert fallback";
const std::string kWriteFailure = "Fan write failure";

std::size_t resumeEvents(LoopHarness& h) {
    return h.eventsContaining(std::string(kFanControlResumed)).size() +
           h.eventsContaining(std::string(kFanControlResumedToSystem)).size();
}

// Fans that read but refuse every write (a fan without a mode key): a read
// cannot tell that writes work, so each retry took the fans back only for
// five more failed writes, and every two seconds the user heard of a fallback
// and of a resume. The trials now wait twice as long after each failure, up
// to a minute, and stay silent: one notice for the whole episode.
TEST(FallbackRecovery, RefusedWritesWithWorkingReadsAreTriedEverLessOftenAndToldOnce) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.fans->failWrites("refused");
    const FallbackTimeline timeline = watchFallback(h, 10 * 60 * 4);

    ASSERT_FALSE(timeline.entries.empty());
    EXPECT_EQ(timeline.entries.front(), 1.0) << "the fifth failed write";
    const std::vector<double> waits = timeline.waits();
    const std::vector<double> doubling = {2, 4, 8, 16, 32};
    ASSERT_GT(waits.size(), doubling.size());
    EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 5), doubling);
    for (std::size_t i = doubling.size(); i < waits.size(); ++i) {
        EXPECT_EQ(waits[i], 60.0) << "never less often than once a minute";
    }
    std::printf("10 minutes of refused writes: %zu fallback entries, %zu resumes\n",
                timeline.entries.size(), timeline.resumes.size());
    EXPECT_LE(timeline.entries.size(), 15u);
    EXPECT_EQ(h.eventsContaining(kFallbackEntry).size(), 1u);
    EXPECT_EQ(resumeEvents(h), 0u) << "no write ever went through";
    EXPECT_EQ(h.eventsContaining(kWriteFailure).size(),
              static_cast<std::size_t>(Defaults::maxFallbackWriteFailures))
        << "a failed trial records nothing";

    // The writes work again: the trial under way or the next one takes the
    // fans, and the user hears of it with the write that went through.
    h.fans->failWrites(std::nullopt);
    const int ticks = ticksUntil(
        h, [&] { return resumeEvents(h) == 1; }, 61 * 4);
    ASSERT_GT(ticks, 0);
    EXPECT_EQ(h.eventMessages().back(), kFanControlResumed);
    EXPECT_TRUE(h.lastNotification().decision) << "told with the tick that wrote";
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);

    // A write that went through ended the episode: the next fallback is told
    // of again and retried after the first interval once more.
    h.fans->failWrites("refused");
    const FallbackTimeline again = watchFallback(h, 20 * 4);
    ASSERT_FALSE(again.waits().empty());
    EXPECT_EQ(again.waits().front(), kRetryInterval.count());
    EXPECT_EQ(h.eventsContaining(kFallbackEntry).size(), 2u);
    EXPECT_EQ(h.eventsContaining(kWriteFailure).size(),
              2 * static_cast<std::size_t>(Defaults::maxFallbackWriteFailures));
}

// A helper that comes back reading but refusing writes: the resume was told
// at once, as the fans read again; its failure is told too, since the user's
// last word was that Ordax drives; then the trials are silent until a write
// goes through.
TEST(FallbackRecovery, AToldResumeThatFailsIsToldOnceAndLaterTrialsAreSilent) {
    LoopHarness h;
    h.fans->failReads("Fan helper unavailable");
    h.loop.setMode(ControlMode::performance);
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    h.fans->failReads(std::nullopt);
    h.fans->failWrites("refused");
    const FallbackTimeline timeline = watchFallback(h, 3 * 60 * 4);
    EXPECT_GE(timeline.resumes.size(), 5u);

    std::vector<std::string> told;
    for (const std::string& message : h.eventMessages()) {
        if (message.find(kFallbackEntry) == 0 || message.find(kWriteFailure) == 0 ||
            message == kFanControlResumed) {
            told.push_back(message);
        }
    }
    std::vector<std::string> expected = {
        kFallbackEntry +
            "; releasing fan control (Fan telemetry read failure: Fan helper "
            "unavailable)",
        std::string(kFanControlResumed)};
    for (int i = 1; i <= Defaults::maxFallbackWriteFailures; ++i) {
        expected.push_back(kWriteFailure + " (" + std::to_string(i) + "): refused");
    }
    expected.push_back(kFallbackEntry + "; releasing fan control (Repeated fan write failures)");
    EXPECT_EQ(told, expected);
}

// In System mode the fallback can hold only where the external cooldown drove
// the fans. It ends by itself there too, the resume is told once the cooldown
// holds the fans again, and a failure after it is a new episode, told again.
TEST(FallbackRecovery, AFallbackUnderTheCooldownInSystemModeEndsByItselfAndALaterOneIsToldAgain) {
    LoopHarness h;
    h.loop.setExternalCooldownMaxFans(true);
    h.tick();
    ASSERT_EQ(h.loop.status(), ControlStatus::manual);
    h.fans->failReads("Fan helper unavailable");
    h.ticks(2);
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    h.ticks(8);

    h.fans->failReads(std::nullopt);
    const int ticks = ticksUntil(h, [&] { return resumeEvents(h) == 1; });
    ASSERT_GT(ticks, 0) << "the fallback never ended";
    EXPECT_LE(ticks * 0.25, kRetryInterval.count() + 0.25);
    EXPECT_FALSE(h.loop.inspect().authority.inFallback());
    EXPECT_EQ(h.eventMessages().back(), kFanControlResumed);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual) << "told once the cooldown holds the fans";
    EXPECT_EQ(h.fans->targets().back().second, 6000);

    h.fans->failWrites("refused");
    h.ticks(Defaults::maxFallbackWriteFailures);
    EXPECT_EQ(h.eventsContaining(kWriteFailure).size(),
              static_cast<std::size_t>(Defaults::maxFallbackWriteFailures));
    EXPECT_EQ(h.eventsContaining(kFallbackEntry).size(), 2u);
    EXPECT_EQ(resumeEvents(h), 1u);
}

// Quiet hybrid with the loop in charge when the fans stop answering, and a
// reset the helper keeps refusing: the fans read again, but the system has
// not taken them back. The resume is told only once someone really drives
// the fans, and it names who.
TEST(FallbackRecovery, AResumeIsToldOnlyOnceOrdaxOrTheSystemReallyDrivesTheFans) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quietHybrid);
    h.ticks(24);
    TelemetrySample pressed = h.sample();
    pressed.thermalState = ThermalPressureLevel::serious;
    h.tick(pressed);
    ASSERT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    h.fans->failReads("Fan helper unavailable");
    h.fans->failResets(1000);
    h.ticks(2);
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    h.fans->failReads(std::nullopt);

    // Each tick: a resume told in it must match what the loop then shows.
    std::size_t told = 0;
    for (int tick = 0; tick < 40; ++tick) {
        h.tick();
        if (resumeEvents(h) == told) {
            continue;
        }
        told = resumeEvents(h);
        const std::string message = h.eventMessages().back();
        SCOPED_TRACE(message);
        EXPECT_NE(h.loop.status(), ControlStatus::helperUnavailable);
        if (message == kFanControlResumed) {
            EXPECT_EQ(h.loop.status(), ControlStatus::manual);
            EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
        } else {
            EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
            EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
        }
    }
    EXPECT_EQ(told, 1u);
    EXPECT_FALSE(h.loop.inspect().authority.inFallback());
}

}  // namespace
}  // namespace ordax
