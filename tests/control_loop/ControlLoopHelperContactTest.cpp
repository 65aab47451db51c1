// A helper that is not there, or hangs, costs the loop at most one call per
// retry interval, whatever the call is for (a pending hand-back, the
// fallback's retry, a read while the system drives the fans), and the loop
// goes on ticking every 250 ms in between.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "shared/Error.hpp"

namespace ordax {
namespace {

using test::LoopHarness;

const Seconds kRetryInterval{2.0};
// What a call to a helper that is stopped, not dead, costs: the client's reply time-out.
const Seconds kReplyTimeOut{0.5};

enum class Helper { listening, absent, hangs };

// What a stretch of ticks in one helper state showed.
struct Stretch {
    int ticks = 0;
    // When each call to the helper began, seconds from the stretch's start.
    std::vector<double> callsAt;
};

Stretch runFor(LoopHarness& h, Helper helper, double seconds) {
    Stretch stretch;
    const Instant start = h.clock->monotonicNow();
    h.fans->hookEveryCall([&, helper] {
        stretch.callsAt.push_back((h.clock->monotonicNow() - start).count());
        if (helper == Helper::hangs) {
            h.clock->advance(kReplyTimeOut);
            throw Error("Fan helper did not reply in time");
        }
        if (helper == Helper::absent) {
            throw Error("Fan helper unavailable");
        }
    });
    while ((h.clock->monotonicNow() - start).count() < seconds) {
        h.tick();
        ++stretch.ticks;
    }
    h.fans->hookEveryCall(nullptr);
    return stretch;
}

// The calls after the first `settle` seconds, which the failure itself
// costs (the reads that find it and the fallback's hand-back), are at least
// a retry interval apart.
void expectOneCallPerInterval(const Stretch& stretch, double settle) {
    std::vector<double> steady;
    for (const double at : stretch.callsAt) {
        if (at >= settle) {
            steady.push_back(at);
        }
    }
    EXPECT_GE(steady.size(), 10u) << "the helper is still asked";
    for (std::size_t i = 1; i < steady.size(); ++i) {
        if (steady[i] - steady[i - 1] < kRetryInterval.count()) {
            ADD_FAILURE() << "calls at " << steady[i - 1] << " s and " << steady[i] << " s";
            return;
        }
    }
}

struct HelperContactCase {
    const char* name;
    ControlMode mode;
    bool cooldown;
    // Once the helper listens again: the status the loop settles in.
    ControlStatus statusBack;
};

// Sixty seconds without a helper, then sixty with one that hangs, in every
// mode: one call per interval at most, every tick on its 250 ms cycle (a hung
// call delays only the tick that makes it), and control comes back within an
// interval of the helper's return.
TEST(HelperContact, AnAbsentOrHungHelperIsAskedAtMostOncePerIntervalAndTheTicksGoOn) {
    const std::vector<HelperContactCase> cases = {
        {"performance", ControlMode::performance, false, ControlStatus::manual},
        {"quiet hybrid", ControlMode::quietHybrid, false, ControlStatus::automatic},
        {"system", ControlMode::systemAuto, false, ControlStatus::automatic},
        {"system with the cooldown", ControlMode::systemAuto, true, ControlStatus::manual},
    };
    for (const HelperContactCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(c.mode);
        h.loop.setExternalCooldownMaxFans(c.cooldown);
        runFor(h, Helper::listening, 2);

        const Stretch absent = runFor(h, Helper::absent, 60);
        EXPECT_EQ(absent.ticks, 240) << "no tick waits for a helper that is not there";
        expectOneCallPerInterval(absent, 0.5);
        EXPECT_LE(absent.callsAt.size(), 3u + 30u);

        const Stretch back = runFor(h, Helper::listening, kRetryInterval.count() + 0.5);
        EXPECT_FALSE(h.loop.inspect().authority.inFallback());
        EXPECT_EQ(h.loop.status(), c.statusBack);
        EXPECT_GT(back.callsAt.size(), 4u) << "the tick reads every cycle again";

        const Stretch hung = runFor(h, Helper::hangs, 60);
        // The three calls that find the hang cost 1.5 s; after them, at most
        // one reply time-out per interval.
        expectOneCallPerInterval(hung, 3 * kReplyTimeOut.count());
        const double secondsWaited =
            static_cast<double>(hung.callsAt.size()) * kReplyTimeOut.count();
        EXPECT_LE(secondsWaited, (3 + 30) * kReplyTimeOut.count());
        // Ticks are lost only to those calls: the three that found the hang
        // and one reply time-out per interval.
        EXPECT_GE(hung.ticks, static_cast<int>((60 - 3 * 0.5 - 30 * 0.5) / 0.25));
        std::printf("%s: absent 60 s: %d ticks, %zu calls; hung 60 s: %d ticks, %zu calls\n",
                    c.name, absent.ticks, absent.callsAt.size(), hung.ticks, hung.callsAt.size());

        runFor(h, Helper::listening, kRetryInterval.count() + 0.5);
        EXPECT_FALSE(h.loop.inspect().authority.inFallback());
        EXPECT_EQ(h.loop.status(), c.statusBack);
    }
}

struct CommandStormCase {
    const char* name;
    // How the helper fails each call: it hangs for a reply time-out, or its
    // connection is refused at once (nobody listens).
    bool hangs;
};

// A storm of commands against a helper that does not answer: the first call
// finds it, and no command calls again before the interval is up (each would
// be a reply time-out on the loop's thread, or a connection made for
// nothing). The hand-back a command could not make is owed, and the tick pays
// it in its turn once the helper answers.
TEST(HelperContact, CommandsWaitTheirTurnOnceACallWentUnanswered) {
    const std::vector<CommandStormCase> cases = {{"hung", true}, {"refused", false}};
    for (const CommandStormCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(ControlMode::performance);
        runFor(h, Helper::listening, 1);
        ASSERT_EQ(h.loop.status(), ControlStatus::manual);

        std::vector<double> callsAt;
        const Instant start = h.clock->monotonicNow();
        h.fans->hookEveryCall([&] {
            callsAt.push_back((h.clock->monotonicNow() - start).count());
            if (c.hangs) {
                h.clock->advance(kReplyTimeOut);
                throw Error("Fan helper did not reply in time");
            }
            throw Error("Fan helper request timed out during ping");
        });
        const ControlMode storm[] = {ControlMode::systemAuto, ControlMode::quiet,
                                     ControlMode::quietHybrid, ControlMode::performance};
        for (int i = 0; i < 12; ++i) {
            h.loop.setMode(storm[i % 4]);
            h.loop.setExternalCooldownMaxFans(i % 3 == 0);
            h.clock->advance(Seconds(0.1));
        }
        h.loop.setExternalCooldownMaxFans(false);
        h.loop.setMode(ControlMode::systemAuto);
        h.fans->hookEveryCall(nullptr);
        // 12 rounds of 0.1 s plus the waits: within the first interval only the finding call.
        ASSERT_FALSE(callsAt.empty());
        EXPECT_EQ(callsAt.front(), 0.0);
        for (std::size_t i = 1; i < callsAt.size(); ++i) {
            EXPECT_GE(callsAt[i] - callsAt[i - 1], kRetryInterval.count())
                << "calls at " << callsAt[i - 1] << " s and " << callsAt[i] << " s";
        }
        EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable) << "the hand-back is owed";
        EXPECT_TRUE(h.loop.inspect().authority.handBackOwed());

        runFor(h, Helper::listening, kRetryInterval.count() + 0.5);
        EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
        EXPECT_FALSE(h.loop.inspect().authority.handBackOwed());
        for (const FanLimits& fan : h.fans->readFans()) {
            EXPECT_FALSE(fan.supportsManual) << "fan " << fan.fanID;
        }
    }
}

// A reply that comes late says the helper answers again: the next command calls at once rather
// than waiting for the turn the unanswered call set. Kept waiting, the change into Quiet made no
// read and a change back into System deferred its hand-back for the rest of the interval.
TEST(HelperContact, ALateReplyLetsTheNextCommandCallAtOnce) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.ticks(4);
    h.fans->failResets(1, "Fan helper request timed out during resetFanControl");
    h.loop.setMode(ControlMode::systemAuto);
    ASSERT_TRUE(h.loop.fanAuthority().handBackOwed());
    ASSERT_FALSE(h.loop.fanAuthority().commandMayCall(h.clock->monotonicNow()));

    h.fans->landLateHandBack();
    h.clock->advance(Seconds(0.1));
    const int readsBefore = h.fans->reads();
    h.loop.setMode(ControlMode::quiet);
    EXPECT_EQ(h.fans->reads(), readsBefore + 1) << "the mode change reads the fans";
    h.ticks(2);
    const int resetsBefore = h.fans->resets();
    h.loop.setMode(ControlMode::systemAuto);
    EXPECT_EQ(h.fans->resets(), resetsBefore + 1) << "the hand-back is made, not deferred";
    EXPECT_FALSE(h.loop.fanAuthority().handBackOwed());
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
}

}  // namespace
}  // namespace ordax
