// The helper's own fan write that the machine holds past the SMC link's limit, then carries out:
// the real service over the real SMC bridge and a simulated machine, the watchdog not running, so
// that only the news of the landing can hand it back. (The helper used to guess instead: for a
// minute it reset every fan it found manual while no client held one, another program's too, and
// it left the late write alone while it believed any client held any fan.)
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fan_control_helper/HelperCalls.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "platform/iokit/IOKit.hpp"
#include "support/SimulatedHardware.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;

// Where what is awaited comes at once unless the helper is broken: a crowded computer outlasts a
// few seconds.
constexpr auto kPatience = 60s;

// The watchdog ticks a test runs after a landing: all within the watch for late writes, which
// hands back any manual fan while it lasts.
constexpr int kTicksWithinTheWatch = 10;
static_assert(kTicksWithinTheWatch * HelperService::kWatchdogPeriod <
              HelperService::kLateWriteWatch);

// The machine's SMC through a real bridge, as the helper's default is; it also lets the test wait
// until the service has dealt with the news of a landing.
class ObservedSMC final : public SMCKeyValueAccess {
  public:
    SMCKeyValue readKey(const std::string& key) override { return bridge_.readKey(key); }
    void writeKey(const std::string& key, const std::string& dataType,
                  const std::vector<std::uint8_t>& bytes) override {
        bridge_.writeKey(key, dataType, bytes);
    }
    std::int64_t keyCount() override { return bridge_.keyCount(); }
    std::string key(std::int64_t index) override { return bridge_.key(index); }
    void setLateWriteHandler(LateWriteHandler handler) override {
        bridge_.setLateWriteHandler(
            [landings = landings_, handler = std::move(handler)](SMCWriteID write) {
                std::function<void()> first;
                {
                    std::lock_guard lock(landings->mutex);
                    first = std::exchange(landings->beforeNext, nullptr);
                }
                if (first) {
                    first();
                }
                if (handler) {
                    handler(write);
                }
                std::lock_guard lock(landings->mutex);
                landings->dealtWith += 1;
                landings->changed.notify_all();
            });
    }

    // Runs `first` as the next landing comes, before the service hears of it.
    void beforeNextLanding(std::function<void()> first) {
        std::lock_guard lock(landings_->mutex);
        landings_->beforeNext = std::move(first);
    }

    // Waits until the service has dealt with `count` landings.
    bool waitForLandings(int count) {
        std::unique_lock lock(landings_->mutex);
        return landings_->changed.wait_for(lock, kPatience,
                                           [&] { return landings_->dealtWith >= count; });
    }

  private:
    // Shared with the handler, which the link's thread may call while the test ends.
    struct Landings {
        std::mutex mutex;
        std::condition_variable changed;
        int dealtWith = 0;
        std::function<void()> beforeNext;
    };

    SMCBridge bridge_;
    const std::shared_ptr<Landings> landings_ = std::make_shared<Landings>();
};

// The service in this process on a manual clock, one in-process client, and another program that
// writes the machine's fan keys itself.
class HelperLateWriteTest : public testing::Test {
  public:
    HelperLateWriteTest() {
        const test::InProcessHelper helper(clock, folder.path(), smc);
        service = helper.service;
        client = helper.client;
        EXPECT_NE(client, nullptr);
    }

    test::WriteOutcome setFanMode(std::int64_t fanID, bool enabled) {
        return test::setFanMode(*client, fanID, enabled);
    }
    test::WriteOutcome resetFanControl() { return test::resetFanControl(*client); }
    bool fanIsManual(std::size_t index) {
        return anotherProgram.readFans().at(index).supportsManual;
    }
    std::int64_t maskWrites() { return hardware.requestCounts().writes["FS! "]; }
    void tick(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            clock->advance(HelperService::kWatchdogPeriod);
            service->watchdogTick();
        }
    }
    // The client asks to take fan 1, and the machine holds that write until the call gives up.
    void clientsWriteIsHeld() {
        hardware.holdNextWrite("FS! ");
        const test::WriteOutcome held = setFanMode(1, true);
        EXPECT_FALSE(held.success);
        EXPECT_EQ(
            held.error,
            SMCBridgeError::kernelFailure("write(FS! )", platform::kIOReturnNotResponding).what());
        EXPECT_TRUE(hardware.isHoldingWrite());
    }

    test::SimulatedHardware hardware;
    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ObservedSMC> smc = std::make_shared<ObservedSMC>();
    std::shared_ptr<HelperService> service;
    std::shared_ptr<FanControlXPCProtocol> client;
    SMCFanService anotherProgram{std::make_shared<SMCBridge>()};
};

TEST_F(HelperLateWriteTest, ItsWriteThatLandsAfterTheHandBackIsHandedBackAtOnceAndTheWatchEnds) {
    ASSERT_TRUE(setFanMode(0, true).success);
    clientsWriteIsHeld();
    ASSERT_TRUE(resetFanControl().success);
    ASSERT_FALSE(fanIsManual(0));
    ASSERT_FALSE(fanIsManual(1));
    const std::int64_t before = maskWrites();

    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(1));
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_EQ(maskWrites(), before + 3)
        << "the held write, and a hand-back of each fan its mask made manual";

    // Nothing of the helper's can land any more: a fan another program takes now is its own.
    anotherProgram.setManualMode(0, true);
    tick(kTicksWithinTheWatch);
    EXPECT_TRUE(fanIsManual(0));
}

// When the held write lands, relative to the watch for late writes that its failure began.
struct LandingCase {
    const char* name;
    // Watchdog ticks between the failure and the landing, the client speaking at each.
    int ticksBefore;
};

void PrintTo(const LandingCase& c, std::ostream* out) {
    *out << c.name;
}

class AWriteThatLandsWhileAClientHoldsAFan : public HelperLateWriteTest,
                                             public testing::WithParamInterface<LandingCase> {};

// The client's own writes and its connection's end decide about the fans it holds; the fan the
// late write took, which nobody holds, is handed back as it lands, also after the watch ran out.
TEST_P(AWriteThatLandsWhileAClientHoldsAFan, HandsBackOnlyTheFanNobodyHolds) {
    ASSERT_TRUE(setFanMode(0, true).success);
    clientsWriteIsHeld();
    for (int i = 0; i < GetParam().ticksBefore; ++i) {
        client->ping([](bool) {});
        tick(1);
    }
    ASSERT_TRUE(fanIsManual(0));

    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(1));
    EXPECT_TRUE(fanIsManual(0)) << "the client's fan was handed back under it";
    EXPECT_FALSE(fanIsManual(1)) << "nobody holds it, yet the late write left it manual";
    client->ping([](bool) {});
    tick(1);
    EXPECT_TRUE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
}

constexpr int kTicksPastTheWatch =
    static_cast<int>(HelperService::kLateWriteWatch / HelperService::kWatchdogPeriod) + 1;

INSTANTIATE_TEST_SUITE_P(WithinOrAfterTheWatch, AWriteThatLandsWhileAClientHoldsAFan,
                         testing::Values(LandingCase{"WithinTheWatch", 0},
                                         LandingCase{"AfterTheWatchRanOut", kTicksPastTheWatch}),
                         [](const testing::TestParamInfo<LandingCase>& info) {
                             return info.param.name;
                         });

// Another client holds fan 1 through the landing of the first client's late write of fan 0, whose
// mask carries fan 1 too: fan 0 goes back, fan 1 stays that client's.
TEST_F(HelperLateWriteTest, ALandingWhileAnotherClientHoldsAFanHandsBackOnlyWhatNobodyHolds) {
    auto other = service->openSession([] { return false; }, [] {});
    ASSERT_TRUE(other.has_value());
    const auto otherTakesFan1 = [&] { return test::setFanMode(*other->endpoint, 1, true).success; };
    ASSERT_TRUE(otherTakesFan1());
    hardware.holdNextWrite("FS! ");
    ASSERT_FALSE(setFanMode(0, true).success);
    ASSERT_TRUE(hardware.isHoldingWrite());
    // The first client gives the fans back (every fan, the other client's too), and the other
    // client takes its fan again, as it does at its next write.
    ASSERT_TRUE(resetFanControl().success);
    ASSERT_TRUE(otherTakesFan1());

    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(1));
    EXPECT_FALSE(fanIsManual(0)) << "the late write stayed while another client held a fan";
    EXPECT_TRUE(fanIsManual(1)) << "the other client's fan was handed back under it";
    other->endpoint->ping([](bool) {});
    tick(1);
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_TRUE(fanIsManual(1));
}

// Another client holds fan 0 while the first client's write taking fan 1 (its mask carries fan 0
// too) is held and lands. The helper hands fan 1 back, and the machine holds that hand-back in its
// turn: its mask carries fan 0, which the other client holds. The other client lets fan 0 go, the
// next tick hands fan 1 back, and then the held hand-back lands: fan 0 manual, nobody holds it.
TEST_F(HelperLateWriteTest, ItsOwnHandBackThatTheMachineHoldsIsKeptUntilItLandsAndHandedBack) {
    auto other = service->openSession([] { return false; }, [] {});
    ASSERT_TRUE(other.has_value());
    const auto otherSetsFan0 = [&](bool manual) {
        return test::setFanMode(*other->endpoint, 0, manual).success;
    };
    ASSERT_TRUE(otherSetsFan0(true));
    clientsWriteIsHeld();
    smc->beforeNextLanding([this] { hardware.holdNextWrite("FS! "); });
    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(1));
    ASSERT_TRUE(hardware.isHoldingWrite()) << "the helper's hand-back of fan 1 never came";

    ASSERT_TRUE(otherSetsFan0(false));
    other->endpoint->ping([](bool) {});
    tick(1);
    ASSERT_FALSE(fanIsManual(0));
    ASSERT_FALSE(fanIsManual(1));

    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(2));
    EXPECT_FALSE(fanIsManual(0)) << "the helper's own late hand-back left fan 0 manual";
    tick(kTicksWithinTheWatch);
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
}

// Another program holds fan 0 as the client's write taking fan 1 reads the mask: the write carries
// fan 0's bit. The other program lets fan 0 go and the client hands the fans back before the held
// write lands. The helper cannot tell that bit from one another program set again since; a fan
// left manual for good is the worse fault, so every fan the landed mask sets is handed back.
TEST_F(HelperLateWriteTest, ALandingHandsBackEveryFanItsMaskSetsThatNobodyHolds) {
    anotherProgram.setManualMode(0, true);
    clientsWriteIsHeld();
    anotherProgram.setManualMode(0, false);
    ASSERT_TRUE(resetFanControl().success);

    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(1));
    EXPECT_FALSE(fanIsManual(1));
    EXPECT_FALSE(fanIsManual(0)) << "the late write's mask left fan 0 manual, and nobody holds it";
}

// The helper stops: it refuses every further write and hands the fans back. A write of its own
// that lands after that is handed back as well.
TEST_F(HelperLateWriteTest, AWriteThatLandsWhileTheHelperStopsIsHandedBack) {
    ASSERT_TRUE(setFanMode(0, true).success);
    clientsWriteIsHeld();
    service->stop();
    ASSERT_FALSE(fanIsManual(0));

    hardware.releaseHeldWrite();
    ASSERT_TRUE(smc->waitForLandings(1));
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_FALSE(fanIsManual(1));
}

}  // namespace
}  // namespace ordax
