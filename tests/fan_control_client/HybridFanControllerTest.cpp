#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "control_loop/FanAuthority.hpp"
#include "fan_control_client/FakeHelperService.hpp"
#include "fan_control_client/HybridFanController.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "platform/iokit/IOKit.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::FakeHelperService;

class LocalError : public Error {
  public:
    using Error::Error;
};

// The in-process side: records what reaches it.
class FakeLocal final : public FanController {
  public:
    std::vector<FanLimits> fans{{0, 1000, 5000, 1500, 1500, false},
                                {1, 1000, 5000, 1600, 1600, false}};
    bool failReads = false;
    bool failResets = false;
    std::vector<std::string> calls;

    std::vector<FanLimits> readFans() override {
        calls.push_back("readFans");
        if (failReads) {
            throw LocalError("SMC unavailable");
        }
        return fans;
    }
    void setManualMode(std::int64_t, bool) override { calls.push_back("setManualMode"); }
    void setTargetRPM(std::int64_t, double) override { calls.push_back("setTargetRPM"); }
    void resetAuto() override {
        calls.push_back("resetAuto");
        if (failResets) {
            throw LocalError("SMC write failed");
        }
    }
};

template <class Call>
std::string failureText(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class HybridFanControllerTest : public testing::Test {
  protected:
    std::unique_ptr<HybridFanController> hybrid(bool allowLocalWriteFallback) {
        XPCFanController::Options options;
        // Only the time-out cases wait for it.
        options.requestTimeout = 0.05s;
        auto xpc = std::make_shared<XPCFanController>("unused", helper, options);
        return std::make_unique<HybridFanController>(xpc, local, allowLocalWriteFallback);
    }

    std::shared_ptr<FakeHelperService> helper = std::make_shared<FakeHelperService>();
    std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
};

TEST_F(HybridFanControllerTest, AnOldHelperSendsReadsToTheLocalSideForGood) {
    helper->versionText = "0.2.0";
    auto fans = hybrid(false);
    EXPECT_EQ(fans->readFans(), local->fans);
    helper->clearSelectors();
    helper->versionText = "0.3.0";  // a helper that recovers is not tried again
    EXPECT_EQ(fans->readFans(), local->fans);
    EXPECT_TRUE(helper->selectors().empty());
    EXPECT_EQ(local->calls, (std::vector<std::string>{"readFans", "readFans"}));
    // The version is still the helper's.
    EXPECT_EQ(fans->helperVersion(), "0.3.0");
}

TEST_F(HybridFanControllerTest, WithoutHybridFansWritesKeepGoingToTheHelper) {
    helper->versionText = "0.2.0";
    auto fans = hybrid(false);
    fans->readFans();
    ASSERT_TRUE(fans->prefersLocal());
    EXPECT_EQ(failureText([&] { fans->setTargetRPM(0, 3000); }),
              "Incompatible helper version 0.2.0, requires 0.3.0+");
    helper->versionText = "0.3.0";
    helper->writeAnswer = {false, "Fan 0 RPM 9000.0 out of range [1200.0, 6000.0]"};
    EXPECT_EQ(failureText([&] { fans->setTargetRPM(0, 9000); }),
              "Fan 0 RPM 9000.0 out of range [1200.0, 6000.0]");
    EXPECT_EQ(local->calls, (std::vector<std::string>{"readFans"}));
}

TEST_F(HybridFanControllerTest, WithHybridFansAnUnavailableHelperMovesWritesAndReadsLocal) {
    helper->alive = false;
    auto fans = hybrid(true);
    fans->setManualMode(0, true);
    EXPECT_TRUE(fans->prefersLocal());
    helper->alive = true;
    helper->clearSelectors();
    fans->setTargetRPM(0, 2500);
    fans->readFans();
    fans->resetAuto();
    EXPECT_TRUE(helper->selectors().empty());
    EXPECT_EQ(local->calls,
              (std::vector<std::string>{"setManualMode", "setTargetRPM", "readFans", "resetAuto"}));
}

TEST_F(HybridFanControllerTest, ATimeOutIsPassedOnAndNeverFallsBack) {
    helper->silent = true;
    for (bool allowLocalWrites : {false, true}) {
        SCOPED_TRACE(allowLocalWrites ? "local writes allowed" : "helper writes only");
        auto fans = hybrid(allowLocalWrites);
        EXPECT_EQ(failureText([&] { fans->setTargetRPM(0, 3000); }),
                  "Fan helper request timed out during ping");
        EXPECT_EQ(failureText([&] { fans->setManualMode(0, true); }),
                  "Fan helper request timed out during ping");
        EXPECT_EQ(failureText([&] { fans->readFans(); }),
                  "Fan helper request timed out during ping");
        EXPECT_FALSE(fans->prefersLocal());
    }
    EXPECT_TRUE(local->calls.empty());
}

// A run killed while it wrote the fans itself leaves them manual; a relaunch while the helper is
// down must still hand them back, without sending the writes that follow to the local side.
TEST_F(HybridFanControllerTest, AHandBackThatTimesOutReachesTheFansLocallyOnlyWithHybridFans) {
    helper->silent = true;
    auto helperOnly = hybrid(false);
    EXPECT_EQ(failureText([&] { helperOnly->resetAuto(); }),
              "Fan helper request timed out during ping");
    EXPECT_TRUE(local->calls.empty());

    auto fans = hybrid(true);
    EXPECT_FALSE(fans->requestMayStillLand());
    EXPECT_EQ(failureText([&] { fans->resetAuto(); }), "");
    EXPECT_FALSE(fans->prefersLocal());
    // The helper still counts the fans as held until it is told: a fan found manual meanwhile may
    // be a late write of its own, which it would leave to its client.
    EXPECT_TRUE(fans->requestMayStillLand());
    EXPECT_EQ(failureText([&] { fans->setTargetRPM(0, 3000); }),
              "Fan helper request timed out during ping");
    EXPECT_EQ(local->calls, (std::vector<std::string>{"resetAuto"}));
}

TEST_F(HybridFanControllerTest, AHandBackThatReachesNeitherSideFailsWithTheHelpersTimeOut) {
    helper->silent = true;
    local->failResets = true;
    auto fans = hybrid(true);
    EXPECT_EQ(failureText([&] { fans->resetAuto(); }), "Fan helper request timed out during ping");
    EXPECT_FALSE(fans->prefersLocal());
    EXPECT_EQ(local->calls, (std::vector<std::string>{"resetAuto"}));
}

TEST_F(HybridFanControllerTest, AHelperThatIsNotRunningFailsAtOnceAndOnlyTheHandBackGoesLocal) {
    test::TemporaryDirectory empty;
    XPCFanController::Options options;
    // Nothing may wait for a reply from a helper that was never reached.
    options.requestTimeout = 1h;
    options.directory = platform::xpc::ServiceDirectory::at(empty.path());
    auto absent = std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                     nullptr, options);
    HybridFanController fans(absent, local, true);
    EXPECT_EQ(failureText([&] { fans.readFans(); }), "Fan helper request timed out during ping");
    EXPECT_EQ(failureText([&] { fans.setManualMode(0, true); }),
              "Fan helper request timed out during ping");
    EXPECT_FALSE(fans.prefersLocal());
    EXPECT_TRUE(local->calls.empty());
    // The fans a killed run left manual go back through the side that can reach them.
    EXPECT_EQ(failureText([&] { fans.resetAuto(); }), "");
    EXPECT_FALSE(fans.prefersLocal());
    EXPECT_EQ(local->calls, (std::vector<std::string>{"resetAuto"}));
}

TEST_F(HybridFanControllerTest, ALocalFailureAfterTheSwitchIsTheLocalOne) {
    helper->readError = "SMC read failed";
    local->failReads = true;
    auto fans = hybrid(false);
    EXPECT_EQ(failureText([&] { fans->readFans(); }), "SMC unavailable");
    EXPECT_TRUE(fans->prefersLocal());
    EXPECT_EQ(failureText([&] { fans->readFans(); }), "SMC unavailable");
}

// The helper behind a socket, the real client to it on a manual clock, and the hybrid controller
// over both, for the writes of the helper's side that go unseen.
struct UnseenOnTheHelpersSide {
    test::FakeHelperServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
    std::shared_ptr<XPCFanController> helper;
    std::unique_ptr<HybridFanController> fans;

    explicit UnseenOnTheHelpersSide(bool allowLocalWrites) {
        server.service->setFans({FanLimits{0, 1200, 6000, 2400, 2400, false},
                                 FanLimits{1, 1200, 6000, 2400, 2400, false}});
        XPCFanController::Options options;
        options.clock = clock;
        options.directory = server.directory;
        options.lateWriteWindow = 60s;
        helper = std::make_shared<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                    nullptr, options);
        fans = std::make_unique<HybridFanController>(helper, local, allowLocalWrites);
    }

    // Ordax's write of fan 0 gets no reply and its connection is cut: nobody watches it for
    // Ordax. Then a helper read fails, which turns the reads (and, with local writes allowed, the
    // writes) to the local side for good.
    void writeGoesUnseen() {
        // The connection is ready (its ping answered) before the helper goes silent.
        EXPECT_EQ(failureText([&] { helper->readFans(); }), "");
        server.service->silent = true;
        EXPECT_NE(failureText([&] { fans->setManualMode(0, true); }), "");
        server.dropConnections();
        server.service->silent = false;
        // Until the client has seen the cut, the reply is owed rather than lost.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((helper->replyOwed() || !failureText([&] { helper->readFans(); }).empty()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_FALSE(helper->replyOwed());
        server.service->readError = "SMC read failed";
        EXPECT_EQ(failureText([&] { fans->readFans(); }), "");
        EXPECT_TRUE(fans->prefersLocal());
    }
};

// Ordax's write of fan 0 goes unseen on the helper's side, then a helper read fails and every read
// comes from the local side. The write may still land there, and those readings are all the client
// sees of it: another program that keeps fan 0 manual is reset twice for the write (its first
// reading, and the last look once the window has ended), and the write's landing after the program
// let go is handed back by the end of its window. The control loop's rule while the system holds
// the fans judges each read; a hand-back puts every fan back to automatic.
TEST_F(HybridFanControllerTest, ReadingsOfTheLocalSideReachTheWritesInDoubt) {
    for (const bool allowLocalWrites : {false, true}) {
        SCOPED_TRACE(allowLocalWrites ? "local writes allowed" : "helper writes only");
        UnseenOnTheHelpersSide side(allowLocalWrites);
        side.writeGoesUnseen();
        EXPECT_EQ(failureText([&] { side.fans->resetAuto(); }), "");

        FanAuthority authority;
        std::vector<int> handedBackAt;
        auto& localFans = side.local->fans;
        for (int t = 0; t <= 70; t += 2, side.clock->advance(2s)) {
            // Another program keeps fan 0 for 20 s and lets go; the write lands at 40 s.
            if (t < 20 || t == 40) {
                localFans[0].supportsManual = true;
            }
            std::vector<FanLimits> read;
            ASSERT_EQ(failureText([&] { read = side.fans->readFans(); }), "") << t;
            ASSERT_TRUE(side.fans->prefersLocal());
            authority.fansRead(read, false, side.fans->requestMayStillLand());
            if (authority.handBackOwed()) {
                ASSERT_EQ(failureText([&] { side.fans->resetAuto(); }), "") << t;
                authority.handBackAnswered();
                handedBackAt.push_back(t);
                localFans[0].supportsManual = false;
                localFans[1].supportsManual = false;
            }
        }
        EXPECT_EQ(handedBackAt, (std::vector<int>{0, 60}));
        EXPECT_FALSE(localFans[0].supportsManual);
    }
}

// With local writes allowed and the writes gone local, Ordax drives fan 0 again there: its own
// manual fan is no landing of the helper's write in doubt, which keeps its early reset for a take
// by another program after the next hand-back.
TEST_F(HybridFanControllerTest, AFanTheLocalSideTakesAgainSpendsNothingOfAWriteInDoubt) {
    UnseenOnTheHelpersSide side(true);
    side.writeGoesUnseen();
    ASSERT_TRUE(side.fans->prefersLocal());
    EXPECT_EQ(failureText([&] { side.fans->resetAuto(); }), "");
    auto& localFans = side.local->fans;

    EXPECT_EQ(failureText([&] { side.fans->setManualMode(0, true); }), "");
    localFans[0].supportsManual = true;
    EXPECT_EQ(failureText([&] { side.fans->readFans(); }), "");
    EXPECT_EQ(failureText([&] { side.fans->resetAuto(); }), "");
    localFans[0].supportsManual = false;

    side.clock->advance(10s);
    localFans[0].supportsManual = true;
    EXPECT_EQ(failureText([&] { side.fans->readFans(); }), "");
    EXPECT_TRUE(side.fans->requestMayStillLand()) << "another program's take, or the landing";
}

}  // namespace
}  // namespace ordax
