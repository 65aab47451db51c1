// The helper's fan writes that the link gave up on, in seeded random schedules: the real service
// over the simulation's in-memory SMC, the watchdog ticked by hand on a manual clock. The client
// takes, releases and hands back its fan, some of its writes given up on with a number or without
// one; the machine carries kept writes out told, untold or never; another program keeps one fan
// or takes every fan at once, and lets go. Two promises are checked at every tick: a fan a late
// write set that nobody holds is automatic by the end of that write's watch, and another program
// that keeps its fans is reset at most twice for each given-up write, and once for each of the
// client's commands that hand fans back.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/SimulatedSMC.hpp"
#include "fan_control_helper/HelperCalls.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

constexpr std::uint32_t kFirstSeed = 9800;
constexpr int kSchedules = 200;
// Ticks of each schedule: several watches long.
constexpr int kTicks = 150;
constexpr std::int64_t kFans = 2;
// The machine carries a kept write out within its watch, or never: one kept longer is another
// fault.
constexpr Seconds kLatestLanding = HelperService::kLateWriteWatch - Seconds(4.0);
// The watch ends at the first tick at or past kLateWriteWatch; the last look is made there.
constexpr Seconds kHandedBackBy =
    HelperService::kLateWriteWatch + 2 * HelperService::kWatchdogPeriod;

// How often each promise was checked over every schedule.
struct Coverage {
    // A fan was compared at a tick, and found manual though nobody held it, a late write's still
    // inside its watch.
    int fansCompared = 0;
    int lateWritesFansWithinTheirWatch = 0;
    // The other program's resets of each of its fans were compared with their allowance.
    int resetsCompared = 0;
    int resetsOfTheOtherProgram = 0;
    // What the schedules did.
    int givenUp = 0;
    int withoutANumber = 0;
    int toldLandings = 0;
    int untoldLandings = 0;
    int lettingGo = 0;
    int takingEveryFan = 0;
};

class LateWriteSchedule {
  public:
    LateWriteSchedule(std::uint32_t seed, Coverage& coverage) : random_(seed), coverage_(coverage) {
        const test::InProcessHelper helper(clock_, folder_.path(), smc_);
        service_ = helper.service;
        client_ = helper.client;
    }

    bool ready() const { return client_ != nullptr; }

    // The first promise broken, if any.
    std::optional<std::string> run() {
        for (int tick = 0; tick < kTicks; ++tick) {
            step();
            if (auto broken = check()) {
                return "at tick " + std::to_string(tick) + ": " + *broken;
            }
        }
        return std::nullopt;
    }

  private:
    // A fan a late write made manual as it landed, and by when it is to be handed back.
    struct Landing {
        std::int64_t fan;
        Instant handedBackBy;
    };

    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    Instant now() const { return clock_->monotonicNow(); }

    void step() {
        if (chance(0.15)) {
            clientCall([this] { test::setFanMode(*client_, 1, true); });
        }
        if (chance(0.06)) {
            handBacks_.push_back(now());
            clientCall([this] { test::setFanMode(*client_, 1, false); });
        }
        if (chance(0.04)) {
            handBacks_.push_back(now());
            clientCall([this] { test::resetFanControl(*client_); });
        }
        if (chance(0.2)) {
            client_->readFans([](platform::xpc::Array, std::optional<std::string>) {});
        }
        if (chance(0.05)) {
            otherProgramChangesItsMind();
        }
        landSome();
        clock_->advance(HelperService::kWatchdogPeriod);
        client_->ping([](bool) {});
        service_->watchdogTick();
        // The other program looks between the helper's ticks, and takes back what it lost.
        for (std::int64_t fan : kept_) {
            if (!smc_->fanIsManual(fan)) {
                resets_[fan].push_back(now());
                ++coverage_.resetsOfTheOtherProgram;
                smc_->anotherProgramSetsManual(fan, true);
            }
        }
    }

    // One of the client's calls; the link may give up on its first write.
    template <class Call>
    void clientCall(Call&& call) {
        const std::uint64_t before = smc_->lastKeptId();
        if (chance(0.35)) {
            if (chance(0.5)) {
                smc_->giveUpOnNextWrites(1);
            } else {
                smc_->giveUpWithoutNumberOnNextWrites(1);
            }
        }
        call();
        smc_->giveUpOnNextWrites(0);
        smc_->giveUpWithoutNumberOnNextWrites(0);
        for (const auto& write : smc_->kept()) {
            if (write.id > before) {
                keptAt_[write.id] = now();
                givenUp_.push_back(now());
                ++coverage_.givenUp;
                coverage_.withoutANumber += write.told ? 0 : 1;
            }
        }
    }

    void otherProgramChangesItsMind() {
        if (kept_.empty()) {
            // Keeps fan 0, or takes every fan at once, as fan programs do.
            kept_ = chance(0.5) ? std::set<std::int64_t>{0} : std::set<std::int64_t>{0, 1};
            coverage_.takingEveryFan += kept_.size() > 1 ? 1 : 0;
            for (std::int64_t fan : kept_) {
                smc_->anotherProgramSetsManual(fan, true);
            }
            return;
        }
        ++coverage_.lettingGo;
        for (std::int64_t fan : kept_) {
            smc_->anotherProgramSetsManual(fan, false);
        }
        kept_.clear();
    }

    // The machine carries some kept writes out, told or not.
    void landSome() {
        for (const auto& write : smc_->kept()) {
            const auto kept = keptAt_.find(write.id);
            if (kept == keptAt_.end() || now() - kept->second > kLatestLanding || !chance(0.08)) {
                continue;
            }
            std::set<std::int64_t> manualBefore;
            for (std::int64_t fan = 0; fan < kFans; ++fan) {
                if (smc_->fanIsManual(fan)) {
                    manualBefore.insert(fan);
                }
            }
            bool changed = false;
            if (!smc_->carryOut(write.id, 0, changed)) {
                continue;
            }
            for (std::int64_t fan = 0; fan < kFans; ++fan) {
                if (smc_->fanIsManual(fan) && !manualBefore.contains(fan)) {
                    landings_.push_back({fan, kept->second + kHandedBackBy});
                }
            }
            if (write.told && chance(0.6)) {
                ++coverage_.toldLandings;
                smc_->tellLanded(write.id);
            } else {
                ++coverage_.untoldLandings;
            }
        }
    }

    static int since(const std::vector<Instant>& times, Instant from) {
        return static_cast<int>(
            std::count_if(times.begin(), times.end(), [from](Instant at) { return at >= from; }));
    }

    std::optional<std::string> check() {
        const HeartbeatWatchdogState held = service_->watchdogState();
        for (std::int64_t fan = 0; fan < kFans; ++fan) {
            ++coverage_.fansCompared;
            if (!smc_->fanIsManual(fan) || held.allFansManual || held.manualFans.contains(fan) ||
                kept_.contains(fan)) {
                continue;
            }
            bool withinAWatch = false;
            for (const Landing& landing : landings_) {
                withinAWatch = withinAWatch || (landing.fan == fan && now() < landing.handedBackBy);
            }
            if (!withinAWatch) {
                return "fan " + std::to_string(fan) +
                       " is manual, nobody holds it, and no late write that set it is still "
                       "watched";
            }
            ++coverage_.lateWritesFansWithinTheirWatch;
        }
        // Over the last watch: a reset then is for a write given up at most a watch before that,
        // and the landing it answers came within that write's watch.
        const Instant from = now() - HelperService::kLateWriteWatch;
        const int writes = since(givenUp_, from - kHandedBackBy);
        const int handBacks = since(handBacks_, from - 2 * HelperService::kWatchdogPeriod);
        for (const auto& [fan, resets] : resets_) {
            ++coverage_.resetsCompared;
            if (const int count = since(resets, from); count > 2 * writes + handBacks) {
                return "the other program's fan " + std::to_string(fan) + " was reset " +
                       std::to_string(count) + " times in a watch, for " + std::to_string(writes) +
                       " given-up writes and " + std::to_string(handBacks) +
                       " of the client's hand-backs";
            }
        }
        return std::nullopt;
    }

    std::mt19937 random_;
    Coverage& coverage_;
    test::TemporaryDirectory folder_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<test::SimulatedSMC> smc_ = std::make_shared<test::SimulatedSMC>();
    std::shared_ptr<HelperService> service_;
    std::shared_ptr<FanControlXPCProtocol> client_;
    // The fans the other program keeps.
    std::set<std::int64_t> kept_;
    std::map<std::uint64_t, Instant> keptAt_;
    std::vector<Landing> landings_;
    // When writes were given up on, and when the client handed fans back.
    std::vector<Instant> givenUp_;
    std::vector<Instant> handBacks_;
    // When the other program found each fan it keeps automatic.
    std::map<std::int64_t, std::vector<Instant>> resets_;
};

TEST(HelperLateWriteScheduleTest, EveryLateWritesFanIsHandedBackAndAnotherProgramIsResetBounded) {
    Coverage coverage;
    for (std::uint32_t seed = kFirstSeed; seed < kFirstSeed + kSchedules; ++seed) {
        LateWriteSchedule schedule(seed, coverage);
        ASSERT_TRUE(schedule.ready());
        if (auto broken = schedule.run()) {
            ADD_FAILURE() << "seed " << seed << " " << *broken;
        }
    }
    std::cout << "seeds " << kFirstSeed << ".." << kFirstSeed + kSchedules - 1 << ": fans compared "
              << coverage.fansCompared
              << " (a late write's, within its watch: " << coverage.lateWritesFansWithinTheirWatch
              << "), resets compared " << coverage.resetsCompared
              << " (resets of the other program: " << coverage.resetsOfTheOtherProgram
              << "); writes given up " << coverage.givenUp
              << " (without a number: " << coverage.withoutANumber << "), landings told "
              << coverage.toldLandings << ", untold " << coverage.untoldLandings
              << ", the other program let go " << coverage.lettingGo << ", took every fan "
              << coverage.takingEveryFan << "\n";
    EXPECT_GT(coverage.lateWritesFansWithinTheirWatch, 0);
    EXPECT_GT(coverage.untoldLandings, 0);
}

}  // namespace
}  // namespace ordax
