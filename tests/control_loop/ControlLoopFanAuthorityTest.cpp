// Who holds the fans, as the loop reports it (the status line, the snapshot
// and every captured row): Ordax from its first accepted write until a
// hand-back is answered, the system otherwise. And whatever is owed to the
// fans (a hand-back) is paid, however the helper's answers interleave.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "shared/Error.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::LoopHarness;

constexpr auto kSystem = ControlAuthorityState::system;
constexpr auto kOrdax = ControlAuthorityState::ordax;

// The authority of every sample row stored since `first`.
std::vector<ControlAuthorityState> rowAuthorities(LoopHarness& h, std::size_t first = 0) {
    std::vector<ControlAuthorityState> found;
    const auto rows = h.store->samples();
    for (std::size_t i = first; i < rows.size(); ++i) {
        found.push_back(rows[i].authority);
    }
    return found;
}

// During the fallback, a hand-back that went unanswered was skipped in every
// turn in which the retry read was due too; both fall due every 2 s, so they
// stayed in lockstep, and a read answered with no fans neither ended the
// fallback nor let the hand-back go. The fans stayed where Ordax left them.
TEST(FanAuthority, AnUnansweredHandBackDuringTheFallbackIsRetriedUntilItGoesThrough) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.tick();
    ASSERT_EQ(h.fans->targets().size(), 2u) << "Ordax wrote the fans";
    h.fans->setFans({});
    h.fans->failResets(2);
    h.fans->clearRecords();

    h.ticks(10 * 60 * 4);
    EXPECT_EQ(h.fans->resets(), 3) << "two refused, then the one that went through";
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable) << "no fans: still watching";
    EXPECT_LE(h.fans->reads(), 2 + 10 * 60 / 2) << "one retry read per interval";

    // The machine's fans come back: the fallback ends and Ordax drives again.
    h.fans->setFans({FakeFanController::fan(0), FakeFanController::fan(1)});
    h.ticks(3 * 4);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_EQ(h.loop.controlAuthorityState(), kOrdax);
}

// Without the helper, Ordax never wrote a fan: the system holds them, and
// every row of a capture says so. Once the helper answers and Ordax's first
// write is accepted, the rows say Ordax.
TEST(FanAuthority, FansOrdaxNeverWroteAreTheSystemsEvenWhenTheHelperWasNeverReached) {
    LoopHarness h;
    bool helperUp = false;
    h.fans->hookEveryCall([&] {
        if (!helperUp) {
            throw Error("Fan helper request timed out during ping");
        }
    });
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::performance);
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
    h.ticks(60 * 4);
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
    const auto rows = rowAuthorities(h);
    ASSERT_EQ(rows.size(), 240u);
    EXPECT_EQ(rows, std::vector<ControlAuthorityState>(rows.size(), kSystem));

    helperUp = true;
    h.ticks(3 * 4);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_EQ(h.loop.controlAuthorityState(), kOrdax);
    EXPECT_EQ(h.store->samples().back().authority, kOrdax);
    ASSERT_FALSE(h.store->controlEvents().empty());
    EXPECT_EQ(h.store->controlEvents().back().authority, kOrdax);
}

struct FallbackAuthorityCase {
    const char* name;
    // Ordax wrote the fans before they failed.
    bool written;
    // Hand-backs refused from the failure on.
    int refusedResets;
    // Authority once the fallback holds, and after ten more seconds.
    ControlAuthorityState atEntry;
    ControlAuthorityState tenSecondsLater;
};

// What the authority means in each fallback case: fans never written are the
// system's; written and handed back, the system's; written and the hand-back
// unanswered, still Ordax's, until a retried hand-back is answered.
TEST(FanAuthority, TheFallbackNamesWhoseWritesHoldTheFans) {
    const std::vector<FallbackAuthorityCase> cases = {
        {"never written", false, 1000, kSystem, kSystem},
        {"written, handed back", true, 0, kSystem, kSystem},
        {"written, hand-back unanswered", true, 1000, kOrdax, kOrdax},
        {"written, hand-back answered later", true, 1, kOrdax, kSystem},
    };
    for (const FallbackAuthorityCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setActiveProfilingRunID(1);
        h.loop.setMode(ControlMode::performance);
        if (c.written) {
            h.tick();
            ASSERT_EQ(h.loop.controlAuthorityState(), kOrdax);
        } else {
            h.loop.stop();  // forgets the readings of the mode change
        }
        h.fans->failReads("Fan helper unavailable");
        h.fans->failResets(c.refusedResets);
        h.ticks(2);
        ASSERT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
        EXPECT_EQ(h.loop.controlAuthorityState(), c.atEntry);
        h.ticks(10 * 4);
        EXPECT_EQ(h.loop.controlAuthorityState(), c.tenSecondsLater);
        EXPECT_EQ(h.store->samples().back().authority, c.tenSecondsLater);
    }
}

struct LateWriteCase {
    const char* name;
    ControlMode handedBackIn;
    // The late reply reached the loop; otherwise only a read shows the fan.
    bool replyReported;
};

// A write Ordax gave up on lands after its hand-back was answered: a fan is
// manual while the system is to hold them. The loop names itself holder at
// once and hands the fans back again in the same tick; nothing else would,
// since in these modes it only reads, and its reads keep the helper's
// watchdog fed.
TEST(FanAuthority, AWriteThatLandsAfterTheHandBackIsHandedBackAgain) {
    const std::vector<LateWriteCase> cases = {
        {"system, reply heard", ControlMode::systemAuto, true},
        {"system, seen in a read", ControlMode::systemAuto, false},
        {"quiet hybrid, reply heard", ControlMode::quietHybrid, true},
        {"quiet hybrid, seen in a read", ControlMode::quietHybrid, false},
    };
    for (const LateWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setActiveProfilingRunID(1);
        h.loop.setMode(ControlMode::quiet);
        h.ticks(4);
        h.loop.setMode(c.handedBackIn);
        h.ticks(4);
        ASSERT_EQ(h.loop.status(), ControlStatus::automatic);
        const int resetsBefore = h.fans->resets();
        const std::size_t rowsBefore = h.store->samples().size();

        h.fans->landLateWrite(0, c.replyReported);
        h.tick();
        EXPECT_EQ(h.fans->resets(), resetsBefore + 1);
        for (const FanLimits& fan : h.fans->readFans()) {
            EXPECT_FALSE(fan.supportsManual) << "fan " << fan.fanID;
        }
        EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
        EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
        // The row of the tick that found the fan names Ordax, whose write held it.
        EXPECT_EQ(rowAuthorities(h, rowsBefore), (std::vector{kOrdax}));
        h.tick();
        EXPECT_EQ(rowAuthorities(h, rowsBefore), (std::vector{kOrdax, kSystem}));
    }
}

// A first write that timed out but landed: the fans are Ordax's from the tick
// that hears of it, though no write of the walk was answered in time.
TEST(FanAuthority, AFirstWriteThatLandsLateMakesOrdaxTheHolder) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.fans->failWrites("Fan helper request timed out during setFanMode");
    h.loop.setMode(ControlMode::quiet);
    h.tick();
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
    h.fans->landLateWrite(0, true);
    const std::size_t rowsBefore = h.store->samples().size();
    h.tick();
    EXPECT_EQ(rowAuthorities(h, rowsBefore), (std::vector{kOrdax}));
    EXPECT_EQ(h.loop.controlAuthorityState(), kOrdax);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable) << "its own writes still fail";
}

struct OtherProgramCase {
    const char* name;
    ControlMode mode;
    // Ordax drove the fans (in Quiet) and handed them back before the other program came.
    bool droveBefore;
};

// Another program puts a fan in manual mode while the system is to hold the
// fans and nothing of Ordax's may land: it is not Ordax's to hand back, nor to
// report as Ordax's. Counting every manual fan as a late write of Ordax's made
// the loop fight that program, once per contact turn, and call itself holder.
TEST(FanAuthority, AFanAnotherProgramHoldsIsLeftAloneAndNotReportedAsOrdaxs) {
    const std::vector<OtherProgramCase> cases = {
        {"system, never driven", ControlMode::systemAuto, false},
        {"system, driven and handed back", ControlMode::systemAuto, true},
        {"quiet hybrid observing, never driven", ControlMode::quietHybrid, false},
        {"quiet hybrid observing, driven and handed back", ControlMode::quietHybrid, true},
    };
    for (const OtherProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setActiveProfilingRunID(1);
        if (c.droveBefore) {
            h.loop.setMode(ControlMode::quiet);
            h.ticks(4);
        }
        h.loop.setMode(c.mode);
        h.ticks(4);
        ASSERT_EQ(h.loop.status(), ControlStatus::automatic);
        h.fans->clearRecords();
        const std::size_t rowsBefore = h.store->samples().size();

        h.fans->takeFanAsAnotherProgram(0);
        for (int i = 0; i < 10 * 4; ++i) {
            h.tick();
            ASSERT_EQ(h.loop.status(), ControlStatus::automatic) << "tick " << i;
            ASSERT_EQ(h.loop.controlAuthorityState(), kSystem) << "tick " << i;
        }
        EXPECT_EQ(h.fans->calls(), std::vector<std::string>{}) << "no write, no reset";
        EXPECT_TRUE(h.fans->readFans().front().supportsManual) << "the other program keeps it";
        const auto rows = rowAuthorities(h, rowsBefore);
        EXPECT_EQ(rows, std::vector<ControlAuthorityState>(rows.size(), kSystem));
    }
}

struct DebtTakeOverCase {
    const char* name;
    // Where the user goes after a release the helper refused, from Quiet.
    ControlMode releasedInto;
    // And then, if anywhere.
    std::optional<ControlMode> then;
};

// A release the helper refused leaves a hand-back owed. Once Ordax drives the
// fans again, under a claim taken anew or one kept through the release (quiet
// hybrid keeps driving the fans it held), that debt is the next hand-back's:
// every way out of driving makes one. Left owed, the status said "helper
// unavailable" for as long as Ordax drove fans that answered every write.
TEST(FanAuthority, DrivingTheFansAgainTakesOverAHandBackStillOwed) {
    const std::vector<DebtTakeOverCase> cases = {
        {"system, then quiet", ControlMode::systemAuto, ControlMode::quiet},
        {"system, then performance", ControlMode::systemAuto, ControlMode::performance},
        {"quiet hybrid, claim kept", ControlMode::quietHybrid, std::nullopt},
    };
    for (const DebtTakeOverCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(ControlMode::quiet);
        h.ticks(4);
        h.fans->failResets(1000);
        h.loop.setMode(c.releasedInto);
        ASSERT_EQ(h.loop.status(), ControlStatus::helperUnavailable) << "the release was refused";
        if (c.then) {
            h.loop.setMode(*c.then);
            EXPECT_EQ(h.loop.status(), ControlStatus::manual) << "as soon as the claim is taken";
        }
        h.fans->clearRecords();
        h.tick();
        EXPECT_EQ(h.loop.status(), ControlStatus::manual);
        EXPECT_EQ(h.loop.controlAuthorityState(), kOrdax);
        EXPECT_EQ(h.fans->resets(), 0) << "nothing handed back while Ordax drives";
    }
}

// The reply to an old hand-back comes while a write of the loop is under way:
// it is older than that write's own answer, which holds the fans. Heard only
// at the next tick, it named the system holder of fans a newer write held,
// and that tick's row said so where no read of the fans came first to put it
// right (here the read fails, and the tick goes on with the last readings).
TEST(FanAuthority, ALateHandBackNeverOverridesANewerAnsweredWrite) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::quiet);
    h.ticks(4);
    ASSERT_EQ(h.loop.controlAuthorityState(), kOrdax);
    h.fans->hookNextTargetWrite(0, [&] {
        h.fans->reportLateHandBack();
        h.fans->scriptReadFailure("Fan helper request timed out during readFans");
    });
    const std::size_t rowsBefore = h.store->samples().size();
    h.ticks(3);
    EXPECT_EQ(rowAuthorities(h, rowsBefore), (std::vector{kOrdax, kOrdax, kOrdax}));
    EXPECT_EQ(h.loop.controlAuthorityState(), kOrdax);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
}

// In the fallback of a mode that drives the fans, the fans were handed back:
// a write of Ordax's that lands then holds a fan nobody drives, at a stale
// target. The fallback owes the hand-back again and makes it in its turn;
// before, the mode's claim counted the fan as driven, and it stayed manual
// until the helper's watchdog.
TEST(FanAuthority, AWriteThatLandsDuringTheFallbackIsHandedBack) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::performance);
    h.ticks(4);
    h.fans->failWrites("Fan helper request timed out during setFanMode");
    h.ticks(8);
    ASSERT_TRUE(h.loop.fanAuthority().inFallback());
    for (const FanLimits& fan : h.fans->readFans()) {
        ASSERT_FALSE(fan.supportsManual) << "the fallback handed fan " << fan.fanID << " back";
    }
    const int resetsBefore = h.fans->resets();

    h.fans->landLateWrite(0, true);
    h.ticks(2);
    EXPECT_EQ(h.fans->resets(), resetsBefore + 1);
    for (const FanLimits& fan : h.fans->readFans()) {
        EXPECT_FALSE(fan.supportsManual) << "fan " << fan.fanID;
    }
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
}

// The capture's fan inventory is read like any other read: what it shows
// counts at once. A write of Ordax's that landed after the hand-back, its
// reply still owed, is Ordax's from that read on, and the next tick hands it
// back.
TEST(FanAuthority, TheCapturesInventoryReadTellsWhatItSaw) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::quiet);
    h.ticks(4);
    h.loop.setMode(ControlMode::systemAuto);
    h.ticks(4);
    ASSERT_EQ(h.loop.controlAuthorityState(), kSystem);
    h.fans->landLateWrite(0, false);
    ASSERT_TRUE(h.loop.currentFanInventorySnapshot());
    EXPECT_EQ(h.loop.controlAuthorityState(), kOrdax);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable) << "a hand-back is owed";
    const int resetsBefore = h.fans->resets();
    h.tick();
    EXPECT_EQ(h.fans->resets(), resetsBefore + 1);
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
}

struct DeferredReleaseCase {
    const char* name;
    ControlMode releasedInto;
    // Whether the tick's own try of the hand-back is answered.
    bool tickTryAnswered;
    // Whether the tick makes that try: quiet hybrid keeps driving the fans it
    // held until its own release.
    bool tickHandsBack;
};

// Within a contact interval of a call the helper did not answer, a release
// makes no call of its own: the hand-back waits for the tick's turn. That is
// no failure, and no event says so; only the tick's own try, failing, does.
TEST(FanAuthority, AReleaseLeftToTheTicksTurnIsNotReportedAsFailedUnlessItsTryFails) {
    const std::vector<DeferredReleaseCase> cases = {
        {"system, answered", ControlMode::systemAuto, true, true},
        {"system, refused", ControlMode::systemAuto, false, true},
        {"quiet hybrid", ControlMode::quietHybrid, true, false},
    };
    const auto releaseFailures = [](LoopHarness& h) {
        int found = 0;
        for (const RuntimeEvent& event : h.events->snapshot()) {
            found += event.message.rfind("Failed to release fan control", 0) == 0 ? 1 : 0;
        }
        return found;
    };
    for (const DeferredReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(ControlMode::quiet);
        h.ticks(4);
        h.fans->scriptReadFailure("Fan helper request timed out during readFans");
        h.tick();
        const int resetsBefore = h.fans->resets();
        h.loop.setMode(c.releasedInto);
        EXPECT_EQ(h.fans->resets(), resetsBefore) << "no call before the next turn";
        EXPECT_EQ(releaseFailures(h), 0);
        if (!c.tickTryAnswered) {
            h.fans->failResets(1000, "Fan helper request timed out during resetFanControl");
        }
        h.ticks(3 * 4);
        EXPECT_EQ(h.fans->resets() > resetsBefore, c.tickHandsBack);
        EXPECT_EQ(releaseFailures(h), c.tickTryAnswered ? 0 : 1);
        EXPECT_EQ(h.loop.controlAuthorityState(),
                  c.tickHandsBack && c.tickTryAnswered ? kSystem : kOrdax);
    }
}

// The fallback ends by itself in System, where the cooldown had driven the
// fans and was released meanwhile (its hand-back answered): the read that
// ends it shows a fan another program put in manual mode. Nothing of Ordax's
// holds a fan, so nothing is handed back; the loop used to reset every fan.
TEST(FanAuthority, TheFallbacksEndHandsBackNothingOrdaxDoesNotHold) {
    LoopHarness h;
    h.loop.setMode(ControlMode::systemAuto);
    h.loop.setExternalCooldownMaxFans(true);
    h.ticks(4);
    h.fans->failReads("Fan helper request timed out during readFans");
    h.ticks(4);
    ASSERT_TRUE(h.loop.fanAuthority().inFallback());
    h.fans->failReads(std::nullopt);
    h.loop.setExternalCooldownMaxFans(false);
    ASSERT_FALSE(h.loop.fanAuthority().handBackOwed());
    ASSERT_TRUE(h.loop.fanAuthority().inFallback()) << "the fallback ends through its read";
    h.fans->takeFanAsAnotherProgram(0);
    h.fans->clearRecords();

    h.ticks(3 * 4);
    EXPECT_FALSE(h.loop.fanAuthority().inFallback());
    EXPECT_EQ(h.fans->calls(), std::vector<std::string>{}) << "no write, no reset";
    EXPECT_TRUE(h.fans->readFans().front().supportsManual);
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), kSystem);
}

// A release timed out, and the helper carried it out after all: its late
// reply makes the system the holder and settles the debt. Ignored, the debt
// stayed owed (the fans reading automatic says nothing of a write still to
// come), and the loop handed the fans back once more.
TEST(FanAuthority, ALateHandBackReplySettlesTheHandBackOwed) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::quiet);
    h.ticks(4);
    h.fans->failResets(1, "Fan helper request timed out during resetFanControl");
    h.loop.setMode(ControlMode::systemAuto);
    ASSERT_TRUE(h.loop.fanAuthority().handBackOwed());
    ASSERT_EQ(h.loop.controlAuthorityState(), kOrdax);
    const int resetsBefore = h.fans->resets();

    h.fans->landLateHandBack();
    const std::size_t rowsBefore = h.store->samples().size();
    h.ticks(3 * 4);
    EXPECT_EQ(h.fans->resets(), resetsBefore) << "nothing left to hand back";
    EXPECT_FALSE(h.loop.fanAuthority().handBackOwed());
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    const auto rows = rowAuthorities(h, rowsBefore);
    EXPECT_EQ(rows, std::vector<ControlAuthorityState>(rows.size(), kSystem));
}

}  // namespace
}  // namespace ordax
