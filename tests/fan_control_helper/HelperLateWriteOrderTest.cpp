// The helper's fan writes that the link gave up on, as the machine carries them out in its own
// order, or never, or without a word: the real service over the simulation's in-memory SMC, which
// can give up on several writes of one access and keep a write for good, the watchdog ticked by
// hand on a manual clock.
#include <cstdint>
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
    // The link gives up on the next write: with a number whose landing the machine may tell, or
    // without one, so that nothing but the fans will ever show its landing.
    void giveUpOnNextWrite(bool withNumber) {
        if (withNumber) {
            smc->giveUpOnNextWrites(1);
        } else {
            smc->giveUpWithoutNumberOnNextWrites(1);
        }
    }
    // The machine carries out a write it kept (`id`; the oldest when 0) and tells nobody: a write
    // without a number, or one whose late answer the link lost.
    void landUntold(std::uint64_t id = 0) {
        bool changed = false;
        ASSERT_TRUE(smc->carryOut(id, 0, changed).has_value());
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
    // Whether the application read the fans before the other program took fan 0: the mask the
    // write carries is the one read just before it, not that older one.
    bool readBeforeTheTake;
    // How often the other program's fan is reset over the watch and past it.
    int resets;
};

void PrintTo(const KeptFanCase& c, std::ostream* out) {
    *out << c.name;
}

class AnotherProgramKeepsItsFan : public HelperLateWriteOrderTest,
                                  public testing::WithParamInterface<KeptFanCase> {};

// The watch hands back what the write changes; a bit it only carried is the write's to hand back
// once that fan read automatic since, and then once; the watch's end looks once more, for an
// untold landing: the helper fights no program for a minute.
TEST_P(AnotherProgramKeepsItsFan, ThroughAGivenUpMaskWriteIsResetOnlyByItsLastLookAndOneTake) {
    if (GetParam().readBeforeTheTake) {
        readFans();
    }
    smc->anotherProgramSetsManual(0, true);
    GetParam().givenUpWrite(*this);
    ASSERT_EQ(smc->kept().size(), 1u);
    int resets = keepAt(0, 5);
    if (GetParam().letsGoOnce) {
        smc->anotherProgramSetsManual(0, false);
        readFans();
        smc->anotherProgramSetsManual(0, true);
    }
    resets += keepAt(0, kTicksPastTheWatch);
    EXPECT_EQ(resets, GetParam().resets) << "another program's fan reset every tick, or left";
}

INSTANTIATE_TEST_SUITE_P(
    TakingOrGivingBack, AnotherProgramKeepsItsFan,
    testing::Values(KeptFanCase{"TakingAFan",
                                [](HelperLateWriteOrderTest& t) {
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, true).success);
                                },
                                false, false, 1},
                    KeptFanCase{"TakingAFanAfterTheApplicationReadTheFans",
                                [](HelperLateWriteOrderTest& t) {
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, true).success);
                                },
                                false, true, 1},
                    KeptFanCase{"GivingOneBack",
                                [](HelperLateWriteOrderTest& t) {
                                    ASSERT_TRUE(t.setFanMode(1, true).success);
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, false).success);
                                },
                                false, false, 1},
                    KeptFanCase{"TakingAFanWhileTheProgramLetsGoOnce",
                                [](HelperLateWriteOrderTest& t) {
                                    t.smc->giveUpOnNextWrites(1);
                                    ASSERT_FALSE(t.setFanMode(1, true).success);
                                },
                                true, false, 2}),
    [](const testing::TestParamInfo<KeptFanCase>& info) { return info.param.name; });

// The client's write taking fan 1 is given up on and never carried out; another program then takes
// fan 1 and keeps it. A fan the write changes that reads manual is its landing or that program's
// take, alike to the watch: handed back once, and once more by the watch's last look, not at every
// tick of the watch. Its told landing, should it come, is handed back all the same.
TEST_F(HelperLateWriteOrderTest, AFanAGivenUpWriteChangesThatAnotherProgramTakesIsResetTwice) {
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(2);
    smc->anotherProgramSetsManual(1, true);
    EXPECT_EQ(keepAt(1, kTicksPastTheWatch), 2) << "the watch fought the program for its fan";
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

// Another program keeps fan 1 through the client's given-up write of fan 0, whose mask carries fan
// 1's bit. The client hands the fans back (the application reads them after), the program takes
// fan 1 again and the watch resets it once; then the program lets go and stops. The write's told
// landing sets both bits: it hands back both, whatever the watch did to fan 1 before.
TEST_F(HelperLateWriteOrderTest, AToldLandingHandsBackTheFanItCarriedThoughTheWatchResetIt) {
    smc->anotherProgramSetsManual(1, true);
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(0, true).success);
    ASSERT_TRUE(resetFanControl().success);
    readFans();
    smc->anotherProgramSetsManual(1, true);
    EXPECT_EQ(keepAt(1, 5), 1) << "the watch's one reset of a carried fan it read automatic";
    smc->anotherProgramSetsManual(1, false);
    tick(5);
    smc->carryOutKept();
    EXPECT_FALSE(smc->fanIsManual(0));
    EXPECT_FALSE(smc->fanIsManual(1)) << "the landing left the fan it carried manual for good";
}

// How a given-up write lands with no word to the helper.
struct UntoldCase {
    const char* name;
    // Whether it had a number (whose late answer the link then lost).
    bool withNumber;
};

void PrintTo(const UntoldCase& c, std::ostream* out) {
    *out << c.name;
}

class AnUntoldLanding : public HelperLateWriteOrderTest,
                        public testing::WithParamInterface<UntoldCase> {
  public:
    void afterTheHelperResetsTheFanItCarries(bool byAnotherWritesWatch);
};

// Another program keeps fan 0 while the client's write of fan 1, which carries fan 0's bit, is
// kept; it lets go just before the write lands, and nothing reads the fans in between. No tick can
// tell that landing from the program's hold: the watch's end looks at every fan the write could
// have set.
TEST_P(AnUntoldLanding, OfAFanItsProgramLetGoJustBeforeIsHandedBackByTheWatchsEnd) {
    smc->anotherProgramSetsManual(0, true);
    giveUpOnNextWrite(GetParam().withNumber);
    ASSERT_FALSE(setFanMode(1, true).success);
    EXPECT_EQ(keepAt(0, 5), 0);
    smc->anotherProgramSetsManual(0, false);
    landUntold();
    tick(1);
    EXPECT_FALSE(smc->fanIsManual(1)) << "the fan the write changes was not handed back";
    tick(kTicksPastTheWatch);
    EXPECT_FALSE(smc->fanIsManual(0)) << "a fan the write carried stayed manual past its watch";
}

// The client's write of fan 1 is kept; another program takes fan 1, and the watch's one reset goes
// to that take; the program lets go. Then the write lands: the watch's end hands it back.
TEST_P(AnUntoldLanding, AfterTheWatchsResetWentToAnotherProgramsTakeIsHandedBackByItsEnd) {
    giveUpOnNextWrite(GetParam().withNumber);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(2);
    smc->anotherProgramSetsManual(1, true);
    tick(1);
    ASSERT_FALSE(smc->fanIsManual(1)) << "the watch did not reset the take";
    tick(3);
    landUntold();
    tick(kTicksPastTheWatch);
    EXPECT_FALSE(smc->fanIsManual(1)) << "the write's landing stayed manual past its watch";
}

// The fans cannot be read as the watch ends: the last look waits for the first tick that can read
// them, however late, rather than being spent on the read that failed.
TEST_P(AnUntoldLanding, IsLookedForAsSoonAsTheFansCanBeReadAgainAfterTheWatch) {
    giveUpOnNextWrite(GetParam().withNumber);
    ASSERT_FALSE(setFanMode(1, true).success);
    smc->anotherProgramSetsManual(1, true);
    tick(1);
    ASSERT_FALSE(smc->fanIsManual(1)) << "the watch did not reset the take";
    landUntold();
    smc->faults.readingsGone = true;
    tick(kTicksPastTheWatch + 5);
    ASSERT_TRUE(smc->fanIsManual(1));
    smc->faults.readingsGone = false;
    tick(1);
    EXPECT_FALSE(smc->fanIsManual(1)) << "the last look was spent on a read that failed";
}

// Two writes of fan 1 given up on, no other program. Each landing is a write's own: the reset of
// the first is counted against the first record alone, and the second's is handed back as soon.
TEST_P(AnUntoldLanding, OfEachOfTwoWritesOfOneFanIsHandedBackAtTheNextTick) {
    giveUpOnNextWrite(GetParam().withNumber);
    ASSERT_FALSE(setFanMode(1, true).success);
    const std::uint64_t first = smc->lastKeptId();
    giveUpOnNextWrite(GetParam().withNumber);
    ASSERT_FALSE(setFanMode(1, true).success);
    const std::uint64_t second = smc->lastKeptId();
    landUntold(first);
    tick(1);
    ASSERT_FALSE(smc->fanIsManual(1));
    tick(2);
    landUntold(second);
    tick(1);
    EXPECT_FALSE(smc->fanIsManual(1)) << "the first landing's reset was counted for both writes";
}

// Another program held fan 0 when the client's write of fan 1 was kept, its mask carrying fan 0's
// bit. A reset of fan 0 by the helper, then the program goes: the write may set fan 0 again from
// then on, and its landing is handed back at the next tick though no reading found fan 0
// automatic in between.
void AnUntoldLanding::afterTheHelperResetsTheFanItCarries(bool byAnotherWritesWatch) {
    if (byAnotherWritesWatch) {
        // A write taking fan 0, kept while it was automatic: the watch resets the program's take.
        giveUpOnNextWrite(GetParam().withNumber);
        ASSERT_FALSE(setFanMode(0, true).success);
    }
    smc->anotherProgramSetsManual(0, true);
    giveUpOnNextWrite(GetParam().withNumber);
    ASSERT_FALSE(setFanMode(1, true).success);
    const std::uint64_t carrying = smc->lastKeptId();
    if (byAnotherWritesWatch) {
        tick(1);
    } else {
        ASSERT_TRUE(resetFanControl().success);
    }
    ASSERT_FALSE(smc->fanIsManual(0));
    landUntold(carrying);
    ASSERT_TRUE(smc->fanIsManual(0));
    tick(1);
    EXPECT_FALSE(smc->fanIsManual(0)) << "the helper's reset was not a reading automatic";
    EXPECT_FALSE(smc->fanIsManual(1));
}

TEST_P(AnUntoldLanding, OfAFanItCarriedIsHandedBackAtTheNextTickAfterTheClientsHandBack) {
    afterTheHelperResetsTheFanItCarries(false);
}

TEST_P(AnUntoldLanding, OfAFanItCarriedIsHandedBackAtTheNextTickAfterAnotherWritesReset) {
    afterTheHelperResetsTheFanItCarries(true);
}

INSTANTIATE_TEST_SUITE_P(LostOrNumberless, AnUntoldLanding,
                         testing::Values(UntoldCase{"WhoseLateAnswerWasLost", true},
                                         UntoldCase{"OfAWriteWithoutANumber", false}),
                         [](const testing::TestParamInfo<UntoldCase>& info) {
                             return info.param.name;
                         });

// Another program keeps fan 0 through two writes without a number, the second carrying fan 0's
// bit; the program let go once, with the application reading the fans then. Each record counts
// its own resets: the program's fan is reset once by the second write's watch and once by its
// last look, not at every tick for a minute.
TEST_F(HelperLateWriteOrderTest, TwoWritesWithoutANumberResetAnotherProgramsFanOnlyForTheirOwn) {
    smc->giveUpWithoutNumberOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    smc->anotherProgramSetsManual(0, true);
    smc->giveUpWithoutNumberOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    tick(1);
    smc->anotherProgramSetsManual(0, false);
    readFans();
    smc->anotherProgramSetsManual(0, true);
    EXPECT_EQ(keepAt(0, kTicksPastTheWatch), 2);
}

// Another client holds fan 0 as the client's write of fan 1 is given up on: the bit the mask
// carries for it is the write's own (it was set for a client), and once that client lets go, the
// write's untold landing is handed back at the next tick, though nothing read fan 0 automatic.
TEST_F(HelperLateWriteOrderTest, ABitTheWriteCarriedForAClientIsItsOwnOnceThatClientLetGo) {
    auto other = service->openSession([] { return false; }, [] {});
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(test::setFanMode(*other->endpoint, 0, true).success);
    smc->giveUpOnNextWrites(1);
    ASSERT_FALSE(setFanMode(1, true).success);
    ASSERT_TRUE(test::setFanMode(*other->endpoint, 0, false).success);
    landUntold();
    ASSERT_TRUE(smc->fanIsManual(0));
    tick(1);
    EXPECT_FALSE(smc->fanIsManual(0)) << "the landing of a bit set for a client was left";
    EXPECT_FALSE(smc->fanIsManual(1));
}

}  // namespace
}  // namespace ordax
