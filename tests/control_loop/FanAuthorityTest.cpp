// The authority model on its own: who holds the fans, what is owed to them,
// and which call to the fan controller is due, told in sequences of answers.

#include <cstdio>
#include <random>
#include <string>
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

// The status and the holder are reported side by side (the status row, the captured rows): the
// status may say automatic only while no write of Ordax's holds a fan. Seeded walks over
// everything the authority is told, each followed by the question for a loop that owns the fans
// and for one that does not.
TEST(FanAuthorityModel, TheStatusSaysAutomaticOnlyWhileTheSystemHoldsTheFans) {
    constexpr std::uint64_t kSeed = 20261216;
    std::printf("status against holder: seed %llu\n", static_cast<unsigned long long>(kSeed));
    std::mt19937_64 random(kSeed);
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    const auto coin = [&] { return pick(2) == 1; };
    const std::vector<FanLimits> manual{{0, 1200, 6000, 3000, 3000, true}};
    const std::vector<FanLimits> automatic{{0, 1200, 6000, 2000, 2000, false}};
    int compared = 0;
    int withOrdaxHolding = 0;
    for (int walk = 0; walk < 200; ++walk) {
        FanAuthority authority;
        std::string steps;
        for (int step = 0; step < 40; ++step) {
            const Instant now = at(step * 0.25);
            switch (pick(10)) {
                case 0:
                    authority.setClaim(coin() ? kOrdax : kSystem);
                    steps += "claim ";
                    break;
                case 1:
                    authority.writeWentThrough(static_cast<std::size_t>(pick(3)), coin());
                    steps += "write ";
                    break;
                case 2:
                    authority.writeFailed();
                    steps += "writeFailed ";
                    break;
                case 3:
                    authority.handBackAnswered();
                    steps += "handedBack ";
                    break;
                case 4:
                    authority.handBackUnanswered(now);
                    steps += "handBackUnanswered ";
                    break;
                case 5:
                    authority.handBackDeferred();
                    steps += "handBackDeferred ";
                    break;
                case 6:
                    authority.fansRead(coin() ? manual : automatic, coin(), coin());
                    steps += "read ";
                    break;
                case 7: {
                    const LateFanReplies::Effect effects[] = {LateFanReplies::Effect::none,
                                                              LateFanReplies::Effect::fanTaken,
                                                              LateFanReplies::Effect::handedBack};
                    authority.lateRepliesArrived({true, effects[pick(3)]}, coin());
                    steps += "late ";
                    break;
                }
                case 8:
                    authority.enterFallback(now, coin());
                    steps += "fallback ";
                    break;
                default:
                    coin() ? authority.endFallbackOnTrial() : authority.forgetFallback();
                    steps += "fallbackEnds ";
                    break;
            }
            for (const bool loopOwnsFans : {false, true}) {
                ++compared;
                if (authority.holder() == kOrdax) {
                    ++withOrdaxHolding;
                }
                if (authority.status(loopOwnsFans) == ControlStatus::automatic) {
                    ASSERT_EQ(authority.holder(), kSystem)
                        << "walk " << walk << ", loop owns the fans: " << loopOwnsFans
                        << ", after: " << steps;
                }
            }
        }
    }
    std::printf("compared %d times, %d of them with a write of Ordax's holding a fan\n", compared,
                withOrdaxHolding);
}

}  // namespace
}  // namespace ordax
