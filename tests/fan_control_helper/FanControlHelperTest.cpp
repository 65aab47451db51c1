#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_helper/RawHelperClient.hpp"
#include "support/FanControlHelperProcess.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace xpc = platform::xpc;
namespace selector = fan_control_selector;

constexpr std::uint8_t kStepDone = 1;

// A client in a process of its own, so that it can be killed or stopped. The child runs `body`,
// which reports each finished step with report(); the child then waits to be killed.
class ClientProcess {
  public:
    template <class Body>
    explicit ClientProcess(Body body) {
        int pipes[2];
        if (::pipe(pipes) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipes[0]);
            reportFd_ = pipes[1];
            body(*this);
            for (;;) {
                ::pause();
            }
        }
        ::close(pipes[1]);
        readFd_ = pipes[0];
    }
    ~ClientProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(readFd_);
    }

    // In the child: keeps its connections open until the parent kills it.
    [[noreturn]] void holdOn() {
        for (;;) {
            ::pause();
        }
    }
    // In the child.
    void report(std::uint8_t value = kStepDone) {
        if (::write(reportFd_, &value, 1) != 1) {
            ::_exit(3);
        }
    }
    // In the parent: the next reported value, or 0 when none comes.
    std::uint8_t nextReport() {
        pollfd watched{readFd_, POLLIN, 0};
        std::uint8_t value = 0;
        if (::poll(&watched, 1, 60'000) == 1 && ::read(readFd_, &value, 1) == 1) {
            return value;
        }
        return 0;
    }
    void signal(int number) { ::kill(pid_, number); }

  private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    int reportFd_ = -1;
};

class FanControlHelperTest : public testing::Test {
  protected:
    std::vector<FanLimits> observedFans() { return observer.readFans(); }
    bool fanIsManual(std::size_t index) { return observedFans().at(index).supportsManual; }

    // Polls until the fan is automatic again; the time it took, or nothing by the deadline.
    std::optional<Clock::duration> timeUntilAutomatic(std::size_t index, Clock::duration deadline) {
        auto started = Clock::now();
        while (Clock::now() - started < deadline) {
            if (!fanIsManual(index)) {
                return Clock::now() - started;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<XPCFanController> controller() {
        XPCFanController::Options options;
        options.requestTimeout = 5s;  // the production 0.5 s is not the subject here
        options.directory = helper.directory();
        return std::make_unique<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                  nullptr, options);
    }

    test::SimulatedHardware hardware;
    test::FanControlHelperProcess helper;
    SMCFanService observer{std::make_shared<SMCBridge>()};
};

TEST_F(FanControlHelperTest, ReadsAndDrivesTheFansThroughTheHelperBackedController) {
    auto fans = controller();
    std::vector<FanLimits> before = fans->readFans();
    EXPECT_EQ(before, observedFans());
    ASSERT_EQ(before.size(), 2u);
    EXPECT_FALSE(before[0].supportsManual);
    EXPECT_EQ(fans->helperVersion(), "0.3.0");

    double target = std::round((before[0].minRPM + before[0].maxRPM) / 2);
    fans->setManualMode(0, true);
    fans->setTargetRPM(0, target);
    hardware.advance(5);
    FanLimits after = fans->readFans()[0];
    EXPECT_TRUE(after.supportsManual);
    EXPECT_EQ(after.targetRPM, target);
    EXPECT_GT(after.currentRPM, before[0].currentRPM + (target - before[0].currentRPM) / 2);
    EXPECT_FALSE(fans->readFans()[1].supportsManual);

    fans->resetAuto();
    EXPECT_FALSE(fanIsManual(0));
}

TEST_F(FanControlHelperTest, AKilledClientsFansReturnToAutomaticAtOnce) {
    auto socket = helper.socketPath();
    ClientProcess client([&](ClientProcess& self) {
        test::RawHelperClient raw(socket);
        auto manual =
            raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        self.report(manual && *(*manual)[0].as<bool>() ? kStepDone : 2);
        self.holdOn();
    });
    ASSERT_EQ(client.nextReport(), kStepDone);
    ASSERT_TRUE(fanIsManual(0));
    client.signal(SIGKILL);
    // Long before the 10 s watchdog could act: the lost connection did it.
    auto took = timeUntilAutomatic(0, 8s);
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 8s);
    RecordProperty(
        "milliseconds_until_automatic",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
}

TEST_F(FanControlHelperTest, AStoppedClientsFansReturnToAutomaticAfterTenSecondsOfSilence) {
    auto socket = helper.socketPath();
    ClientProcess client([&](ClientProcess& self) {
        test::RawHelperClient raw(socket);
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        self.report();
        // A live client: one request a second.
        for (;;) {
            ::sleep(1);
            if (!raw.call(selector::ping)) {
                ::_exit(4);
            }
        }
    });
    ASSERT_EQ(client.nextReport(), kStepDone);
    // Requests keep coming: well past the timeout the fan is still manual.
    std::this_thread::sleep_for(13s);
    ASSERT_TRUE(fanIsManual(0));

    client.signal(SIGSTOP);
    auto took = timeUntilAutomatic(0, 30s);
    ASSERT_TRUE(took.has_value());
    // The last request came at most a second before the stop.
    EXPECT_GE(*took, 9s);
    EXPECT_LE(*took, 20s);
    RecordProperty(
        "milliseconds_until_automatic",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
    client.signal(SIGCONT);
}

TEST_F(FanControlHelperTest, SwitchingOneFanBackClearsTheSingleManualFlag) {
    auto socket = helper.socketPath();
    ClientProcess client([&](ClientProcess& self) {
        test::RawHelperClient raw(socket);
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{1}), xpc::Value(true)});
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{1}), xpc::Value(false)});
        self.report();
        self.holdOn();
    });
    ASSERT_EQ(client.nextReport(), kStepDone);
    client.signal(SIGSTOP);
    ASSERT_TRUE(fanIsManual(0));
    ASSERT_FALSE(fanIsManual(1));
    // The helper believes nothing is manual, so its watchdog stays idle.
    std::this_thread::sleep_for(14s);
    EXPECT_TRUE(fanIsManual(0));
    // A lost connection still resets every fan.
    client.signal(SIGKILL);
    EXPECT_TRUE(timeUntilAutomatic(0, 8s).has_value());
}

TEST_F(FanControlHelperTest, RepliesCarryTheServicesResultsAndTexts) {
    test::RawHelperClient raw(helper.socketPath());
    auto version = raw.call(selector::version);
    ASSERT_TRUE(version);
    EXPECT_EQ(*(*version)[0].as<std::string>(), "0.3.0");

    FanLimits fan0 = observedFans()[0];
    auto outOfRange =
        raw.call(selector::setFanTargetRPM, {xpc::Value(std::int64_t{0}), xpc::Value(99999.0)});
    ASSERT_TRUE(outOfRange);
    EXPECT_FALSE(*(*outOfRange)[0].as<bool>());
    EXPECT_EQ(*(*outOfRange)[1].as<std::string>(),
              SMCFanServiceError::targetOutOfRange(0, 99999.0, fan0.minRPM, fan0.maxRPM).what());
    EXPECT_FALSE(fanIsManual(0));

    auto missing =
        raw.call(selector::setFanTargetRPM, {xpc::Value(std::int64_t{7}), xpc::Value(2000.0)});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*(*missing)[0].as<bool>());
    EXPECT_FALSE((*missing)[1].isNil());

    auto reset = raw.call(selector::resetFanControl);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(*(*reset)[0].as<bool>());
    EXPECT_TRUE((*reset)[1].isNil());
}

TEST_F(FanControlHelperTest, APeerRunningAsNobodyIsRefusedAndTheFansStayAsTheyAre) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as nobody";
    }
    auto socket = helper.socketPath();
    enum : std::uint8_t { kNoConnect = 10, kClosed = 11, kAnswered = 12 };
    auto attempt = [&] {
        ClientProcess client([&](ClientProcess& self) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                self.report(2);
                return;
            }
            test::RawHelperClient raw(socket);
            if (!raw.connected()) {
                self.report(kNoConnect);
                return;
            }
            auto reply =
                raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
            self.report(reply ? kAnswered : kClosed);
        });
        return client.nextReport();
    };
    // As installed, the socket does not even let nobody connect.
    EXPECT_EQ(attempt(), kNoConnect);
    // With the socket opened to everyone, the peer check still refuses before any request.
    ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(attempt(), kClosed);
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_TRUE(helper.running());
}

TEST_F(FanControlHelperTest, SurvivesHostileInputAndKeepsServingAWellBehavedClient) {
    auto fans = controller();
    ASSERT_EQ(fans->readFans().size(), 2u);

    auto request = [](xpc::Json body) {
        return test::RawHelperClient::framed(xpc::Json::to_cbor(body));
    };
    std::vector<std::vector<std::uint8_t>> inputs{
        {0x7F, 0xFF, 0xFF, 0xFF},  // far above the frame bound
        {0x00, 0x04, 0x00, 0x01},  // just above it
        {0, 0, 0, 0},
        test::RawHelperClient::framed({0xFF, 0xFE, 0xFD}),
        test::RawHelperClient::framed(std::vector<std::uint8_t>(100000, 0x81)),  // deep nesting
        request({{"kind", "request"}, {"id", 1}, {"selector", "format:"}, {"arguments", {}}}),
        request({{"kind", "request"},
                 {"id", 1},
                 {"selector", "setFanModeWithFanID:enabled:reply:"},
                 {"arguments", {"0", 1}}}),
        request({{"kind", "request"},
                 {"id", 1},
                 {"selector", "setFanTargetRPMWithFanID:rpm:reply:"},
                 {"arguments", {0}}}),
        request({{"kind", "reply"}, {"id", 1}, {"arguments", {true}}}),
        request({{"kind", "request"}, {"id", -3}, {"selector", "ping:"}, {"arguments", {}}}),
    };
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> garbage(random() % 64);
        for (auto& byte : garbage) {
            byte = static_cast<std::uint8_t>(random());
        }
        inputs.push_back(i % 2 == 0 ? garbage : test::RawHelperClient::framed(garbage));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        test::RawHelperClient raw(helper.socketPath());
        ASSERT_TRUE(raw.connected()) << "input " << i;
        raw.sendBytes(inputs[i]);
        raw.closeWriting();
        EXPECT_NE(raw.outcome(), test::RawHelperClient::Outcome::silent) << "input " << i;
    }
    // Truncated frames: the peer goes away mid-frame.
    for (std::size_t cut : {1u, 3u, 6u, 20u}) {
        auto whole =
            request({{"kind", "request"}, {"id", 1}, {"selector", "ping:"}, {"arguments", {}}});
        test::RawHelperClient raw(helper.socketPath());
        raw.sendBytes(
            std::vector<std::uint8_t>(whole.begin(), whole.begin() + std::min(cut, whole.size())));
    }

    EXPECT_TRUE(helper.running());
    EXPECT_EQ(fans->readFans().size(), 2u);
    EXPECT_EQ(controller()->readFans().size(), 2u);
}

}  // namespace
}  // namespace ordax
