// The authority model on its own: who holds the fans, what is owed to them,
// and which call to the fan controller is due, told in sequences of answers.

#include <vector>

#include <gtest/gtest.h>

#include "control_loop/FanAuthority.hpp"

namespace ordax {
namespace {

using Call = FanAuthority::Call;
constexpr auto kSystem = ControlAuthorityState::system;
constexpr auto kOrdax = ControlAuthorityState::ordax;

Instant at(double seconds) {
    return Instant{} + Seconds(seconds);
}

TEST(FanAuthorityModel, OrdaxHoldsTheFansFromItsFirstAcceptedWriteUntilAHandBackIsAnswered) {
    FanAuthority authority;
    authority.setClaim(kOrdax);
    EXPECT_EQ(authority.holder(), kSystem) << "claimed, not yet written";
    authority.writeWentThrough(0, false);
    EXPECT_EQ(authority.holder(), kSystem) << "a walk that took no fan";
    authority.writeWentThrough(1, false);
    EXPECT_EQ(authority.holder(), kOrdax) << "one fan in manual mode is enough";

    authority.handBackUnanswered(at(0));
    EXPECT_EQ(authority.holder(), kOrdax);
    EXPECT_TRUE(authority.handBackOwed());
    authority.handBackAnswered();
    EXPECT_EQ(authority.holder(), kSystem);
    EXPECT_FALSE(authority.handBackOwed());

    // A hand-back asked at launch for fans Ordax never wrote: owed, and the system's.
    FanAuthority launched;
    launched.handBackUnanswered(at(0));
    EXPECT_TRUE(launched.handBackOwed());
    EXPECT_EQ(launched.holder(), kSystem);
}

// One turn of the monitoring tick, as the loop makes it: the owed hand-back
// and the fallback's read, in the order the model gives, until one goes
// unanswered. Returns the calls made, in order.
struct Helper {
    bool resetAnswered;
    bool readAnswered;
};
std::vector<Call> monitoringTurn(FanAuthority& authority, double seconds, Helper helper) {
    std::vector<Call> made;
    const Instant now = at(seconds);
    authority.beginTick();
    const auto handBack = [&] {
        if (authority.handBackOwed() && authority.mayCall(Call::handBack, now, false)) {
            made.push_back(Call::handBack);
            helper.resetAnswered ? authority.handBackAnswered() : authority.handBackUnanswered(now);
        }
    };
    const bool handBackFirst = authority.handBackFirst(now);
    if (handBackFirst) {
        handBack();
    }
    if (authority.retryDue(now) && authority.mayCall(Call::retryRead, now, false)) {
        made.push_back(Call::retryRead);
        authority.retryAsked(now);
        helper.readAnswered ? authority.readAnswered(Call::retryRead)
                            : authority.readUnanswered(Call::retryRead, now);
    }
    if (!handBackFirst) {
        handBack();
    }
    authority.endTick();
    return made;
}

// A hand-back that went unanswered in the fallback, and reads answered with
// no fans: the hand-back used to wait behind the read in every turn, for good.
TEST(FanAuthorityModel, AnUnansweredHandBackFollowsAnAnsweredReadInTheSameTurn) {
    FanAuthority authority;
    authority.writeWentThrough(2, true);
    ASSERT_TRUE(authority.enterFallback(at(0), false).entered);
    authority.handBackUnanswered(at(0));

    EXPECT_TRUE(monitoringTurn(authority, 1, {false, true}).empty()) << "within the interval";
    EXPECT_EQ(monitoringTurn(authority, 2, {false, true}), std::vector<Call>{Call::handBack});
    EXPECT_EQ(monitoringTurn(authority, 4, {true, true}),
              (std::vector<Call>{Call::retryRead, Call::handBack}))
        << "the one that failed last goes second, once the other is answered";
    EXPECT_FALSE(authority.handBackOwed());
    EXPECT_EQ(authority.holder(), kSystem);
    EXPECT_TRUE(authority.inFallback()) << "a read of no fans does not end the fallback";
}

TEST(FanAuthorityModel, AnUnansweredCallEndsTheTurnAndTheNextComesAnIntervalLater) {
    FanAuthority authority;
    authority.enterFallback(at(0), false);
    authority.handBackUnanswered(at(0));
    EXPECT_EQ(monitoringTurn(authority, 2, {false, false}), std::vector<Call>{Call::handBack});
    EXPECT_TRUE(monitoringTurn(authority, 3.75, {false, false}).empty());
    EXPECT_EQ(monitoringTurn(authority, 4, {false, false}), std::vector<Call>{Call::retryRead})
        << "the read goes first now, and unanswered, ends the turn";
    EXPECT_EQ(monitoringTurn(authority, 6, {false, false}), std::vector<Call>{Call::handBack});
}

TEST(FanAuthorityModel, FailedTrialsDoubleTheWaitUpToAMinuteAndAWriteEndsTheEpisode) {
    FanAuthority authority;
    const auto entry = authority.enterFallback(at(0), true);
    EXPECT_TRUE(entry.entered);
    EXPECT_TRUE(entry.announce);
    double now = 0;
    std::vector<double> waits;
    for (int trial = 0; trial < 8; ++trial) {
        waits.push_back((*authority.retryAt() - at(now)).count());
        now += waits.back();
        authority.endFallbackOnTrial();
        EXPECT_TRUE(authority.fallbackBeganWithWrites());
        const auto again = authority.enterFallback(at(now), true);
        EXPECT_TRUE(again.entered);
        EXPECT_FALSE(again.announce) << "one notice per episode";
    }
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60}));

    authority.endFallbackOnTrial();
    EXPECT_TRUE(authority.writeWentThrough(2, true)) << "the resume is told with the write";
    EXPECT_EQ(authority.failedTrials(), 0);
    EXPECT_TRUE(authority.enterFallback(at(now), false).announce) << "a new episode";
}

}  // namespace
}  // namespace ordax
