// The helper's fan writes that the link gave up on, as the machine carries them out in its own
// order, or never, or without a word: the real service over the simulation's in-memory SMC, which
// can give up on several writes of one access and keep a write for good, the watchdog ticked by
// hand on a manual clock.
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "control_loop/SimulatedSMC.hpp"
#include "fan_control_helper/HelperCalls.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

constexpr int kTicksPastTheWatch =
    static_cast<int>(HelperService::kLateWriteWatch / HelperService::kWatchdogPeriod) + 1;

class HelperLateWriteOrderTest : public testing::Test {
  public:
    HelperLateWriteOrderTest() {
        const test::InProcessHelper helper(clock, folder.path(), smc);
        service = helper.service;
        client = helper.client;
        EXPECT_NE(client, nullptr);
    }

    test::WriteOutcome setFanMode(std::int64_t fanID, bool enabled) {
        return test::setFanMode(*client, fanID, enabled);
    }
    test::WriteOutcome setFanTargetRPM(std::int64_t fanID, double rpm) {
        return test::setFanTargetRPM(*client, fanID, rpm);
    }
    test::WriteOutcome resetFanControl() { return test::resetFanControl(*client); }
    // The application reads the fans between the helper's ticks.
    void readFans() {
        client->readFans([](platform::xpc::Array, std::optional<std::string>) {});
    }
    // The client speaks at each tick, as the application does: no hand-back for its silence.
    void tick(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            clock->advance(HelperService::kWatchdogPeriod);
            client->ping([](bool) {});
            service->watchdogTick();
        }
    }
    // Another program that keeps `fan`: whenever it finds it automatic (it looks between the
    // helper's ticks), it sets it manual again. How often it had to.
    int keepAt(std::int64_t fan, int ticks) {
        int resets = 0;
        for (int i = 0; i < ticks; ++i) {
            tick(1);
            if (!smc->fanIsManual(fan)) {
                ++resets;
                smc->anotherProgramSetsManual(fan, true);
            }
        }
        return resets;
    }

    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<test::SimulatedSMC> smc = std::make_shared<test::SimulatedSMC>();
    std::shared_ptr<HelperService> service;
    std::shared_ptr<FanControlXPCProtocol> client;
};

// A hand-back whose writes of both fans' modes the link gives up on, one that goes through, then
// the client's write taking fan 1, given up on too. The machine carries the three out oldest
// first: the hand-back's write of fan 1 lands before the client's, and says nothing of it.
TEST_F(HelperLateWriteOrderTest, EachWriteOfAResetIsKeptAndALandingIsMatchedToItsOwnWrite) {
    smc->giveUpOnNextWrites(2);
    ASSERT_FALSE(resetFanControl().success);
    ASSERT_EQ(smc->kept().size(), 2u);
    ASSERT_TRUE(resetFanControl().success);
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    ASSERT_EQ(smc->kept().size(), 3u);

    for (int landing = 0; landing < 3; ++landing) {
        smc->carryOutKept();
    }
    EXPECT_FALSE(smc->fanIsManual(1)) << "the client's late write was taken for the reset's";
    tick(5);
    EXPECT_FALSE(smc->fanIsManual(1)) << "fan 1 stayed manual while no client holds it";
}

// The client's write taking fan 1 is never carried out; its watch runs out. Minutes later another
// program takes fan 1, and a target write of the client's (which takes no fan) goes unanswered:
// its watch is its own, and hands back nothing of the other program's.
TEST_F(HelperLateWriteOrderTest, AWriteWhoseWatchRanOutIsNotHandedBackByAnotherWritesWatch) {
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(kTicksPastTheWatch);
    tick(150);  // five minutes
    smc->anotherProgramSetsManual(1, true);
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanTargetRPM(0, 3000).success);
    tick(3);
    EXPECT_TRUE(smc->fanIsManual(1)) << "another program's fan was handed back";
}

// Another program keeps fan 0 throughout. One write of the client's is given up on and never
// carried out; its mask carries fan 0's bit only because that fan was manual when it was read.
struct KeptFanCase {
    const char* name;
    // The client's write, from a machine where fan 0 is the other program's.
    std::function<void(HelperLateWriteOrderTest&)> givenUpWrite;
    // Whether the other program lets go of its fan once, a few ticks in.
    bool letsGoOnce;
};

void PrintTo(const KeptFanCase& c, std::ostream* out) {
    *out << c.name;
}

class AnotherProgramKeepsItsFan : public HelperLateWriteOrderTest,
                                  public testing::WithParamInterface<KeptFanCase> {};

// The watch hands back what the write changes; a bit it only carried is the write's to hand back
// once that fan read automatic since, and then once: the helper fights no program for a minute.
TEST_P(AnotherProgramKeepsItsFan, ThroughAGivenUpMaskWriteIsResetAtMostOnce) {
    smc->anotherProgramSetsManual(0, true);
    GetParam().givenUpWrite(*this);
    ASSERT_EQ(smc->kept().size(), 1u);
    int resets = keepAt(0, 5);
    if (GetParam().letsGoOnce) {
        smc->anotherProgramSetsManual(0, false);
        readFans();
        smc->anotherProgramSetsManual(0, true);
    }
    resets += keepAt(0, 30);
    EXPECT_LE(resets, GetParam().letsGoOnce ? 1 : 0) << "another program's fan reset every tick";
}

INSTANTIATE_TEST_SUITE_P(
    TakingOrGivingBack, AnotherProgramKeepsItsFan,
    testing::Values(KeptFanCase{"TakingAFan",
                                [](HelperLateWriteOrderTest& t) {
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, true).success);
                                },
                                false},
                    KeptFanCase{"GivingOneBack",
                                [](HelperLateWriteOrderTest& t) {
                                    ASSERT_TRUE(t.setFanMode(1, true).success);
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, false).success);
                                },
                                false},
                    KeptFanCase{"TakingAFanWhileTheProgramLetsGoOnce",
                                [](HelperLateWriteOrderTest& t) {
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, true).success);
                                },
                                true}),
    [](const testing::TestParamInfo<KeptFanCase>& info) { return info.param.name; });

// The client's write taking fan 1 is given up on and never carried out; another program then takes
// fan 1 and keeps it. A fan the write changes that reads manual is its landing or that program's
// take, alike to the watch: handed back once, not at every tick of the watch. Its told landing,
// should it come, is handed back all the same.
TEST_F(HelperLateWriteOrderTest, AFanAGivenUpWriteChangesThatAnotherProgramTakesIsResetOnce) {
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(2);
    smc->anotherProgramSetsManual(1, true);
    EXPECT_EQ(keepAt(1, 30), 1) << "the watch fought the program for its fan";
    smc->anotherProgramSetsManual(1, false);
    smc->carryOutKept();
    EXPECT_FALSE(smc->fanIsManual(1)) << "the write's told landing was left manual";
}

// The fan a kept mask write carries for want of a write that set it again is still the write's
// when it lands: told, the landing hands back every fan its mask sets that nobody holds, since the
// other program may have let go of it meanwhile.
TEST_F(HelperLateWriteOrderTest, ATakingWritesLandingHandsBackTheFanItCarriedOnceItsProgramLetGo) {
    smc->anotherProgramSetsManual(0, true);
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(3);
    smc->anotherProgramSetsManual(0, false);
    smc->carryOutKept();
    EXPECT_FALSE(smc->fanIsManual(0));
    EXPECT_FALSE(smc->fanIsManual(1));
}

// A hand-back of the helper's own whose write the link gives up on carries the bit of a fan
// another client holds. The client's write that it answered is handed back at the next tick, that
// client's end hands every fan back, and nothing else is written. The late hand-back then lands,
// and sets that fan manual again for nobody: it is kept as itself from the moment it failed, not
// when some later write of a client's comes.
TEST_F(HelperLateWriteOrderTest, ItsOwnHandBacksGivenUpWriteIsKeptWithoutAnotherWriteComing) {
    auto other = service->openSession([] { return false; }, [] {});
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(test::setFanMode(*other->endpoint, 1, true).success);
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(0, true).success);
    // The machine carries the client's write out, and holds the hand-back of its landing.
    smc->giveUpOnNextWrites(1);
    smc->carryOutKept();
    ASSERT_EQ(smc->kept().size(), 1u);
    tick(1);
    ASSERT_FALSE(smc->fanIsManual(0));
    service->endSession(other->id);
    ASSERT_FALSE(smc->fanIsManual(1));
    smc->carryOutKept();
    ASSERT_TRUE(smc->kept().empty());
    tick(1);
    EXPECT_FALSE(smc->fanIsManual(1)) << "the helper's own late hand-back left fan 1 manual";
}

// A reset's writes are zeros: they leave no fan manual, and once they land their records end,
// however many such writes the link gives up on over the helper's life.
TEST_F(HelperLateWriteOrderTest, ARecordThatNamesNoFanEndsWhenItLands) {
    for (int round = 0; round < 3; ++round) {
        smc->giveUpOnNextWrites(3);
        ASSERT_FALSE(resetFanControl().success);
        ASSERT_EQ(service->lateWritesKept(), 3u);
        for (int landing = 0; landing < 3; ++landing) {
            smc->carryOutKept();
        }
        tick(1);
        EXPECT_EQ(service->lateWritesKept(), 0u) << "round " << round;
    }
}

// How a kept write reaches the fans, and when, relative to the watch its failure began.
struct TickCase {
    const char* name;
    // Ticks between the failure and the landing.
    int ticksBefore;
    // Whether the machine tells the helper of the landing.
    bool told;
    // Whether the watchdog's next tick hands the fan back.
    bool handedBack;
};

void PrintTo(const TickCase& c, std::ostream* out) {
    *out << c.name;
}

class AKeptWriteThatLands : public HelperLateWriteOrderTest,
                            public testing::WithParamInterface<TickCase> {};

// The landing's own hand-back is refused, or the landing is never told: only a tick can hand the
// fan back. A told landing owes its hand-back until it is done, also after the watch ran out; an
// untold one is looked for only while its watch lasts, after which a manual fan is another's.
TEST_P(AKeptWriteThatLands, IsHandedBackByTheNextTickWhenItsOwnHandBackFailed) {
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(GetParam().ticksBefore);
    smc->refuseHandBacks(true);
    if (GetParam().told) {
        smc->carryOutKept();
    } else {
        bool changed = false;
        ASSERT_TRUE(smc->carryOut(0, 0, changed).has_value());
    }
    ASSERT_TRUE(smc->fanIsManual(1));
    smc->refuseHandBacks(false);
    tick(1);
    EXPECT_EQ(smc->fanIsManual(1), !GetParam().handedBack);
}

INSTANTIATE_TEST_SUITE_P(
    WithinOrAfterTheWatch, AKeptWriteThatLands,
    testing::Values(TickCase{"ToldWithinTheWatch", 2, true, true},
                    TickCase{"ToldAfterTheWatchRanOut", kTicksPastTheWatch, true, true},
                    TickCase{"UntoldWithinTheWatch", 2, false, true},
                    TickCase{"UntoldAfterTheWatchRanOut", kTicksPastTheWatch, false, false}),
    [](const testing::TestParamInfo<TickCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ordax
