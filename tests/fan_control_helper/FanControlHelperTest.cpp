#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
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
#include "support/HostileCbor.hpp"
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
// The real program's watchdog acts on its own clock, ten seconds after the last request, checked
// every two; the service's tests prove that rule on a manual clock. Here the fans only have to
// come back, however loaded the computer is.
constexpr auto kWatchdogPatience = 120s;
// Where what is awaited comes at once unless the helper is broken.
constexpr auto kPatience = 120s;
// A pipelined flood of target writes, and how many bytes of its replies (some hundreds of replies)
// show that the helper has been serving it for a while.
constexpr int kFloodRequests = 200'000;
constexpr std::size_t kFloodRepliesBeforeMeasuring = 16 * 1024;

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

    // Polls until the fan is automatic again, doing `meanwhile` before each look; the time it
    // took, or nothing by the deadline.
    std::optional<Clock::duration> timeUntilAutomatic(
        std::size_t index, Clock::duration deadline,
        const std::function<void()>& meanwhile = [] {}) {
        auto started = Clock::now();
        while (Clock::now() - started < deadline) {
            meanwhile();
            if (!fanIsManual(index)) {
                return Clock::now() - started;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<XPCFanController> controller() {
        XPCFanController::Options options;
        // The production 0.5 s is not the subject here, and a crowded computer outlasts it.
        options.requestTimeout = 60s;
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
    // Requests from another client keep the watchdog quiet, so only the lost connection can
    // give the fan back.
    test::RawHelperClient live(socket);
    client.signal(SIGKILL);
    auto took = timeUntilAutomatic(0, kPatience, [&] { ASSERT_TRUE(live.call(selector::ping)); });
    ASSERT_TRUE(took.has_value());
    RecordProperty(
        "milliseconds_until_automatic",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
}

TEST_F(FanControlHelperTest, AStoppedClientsFansReturnToAutomaticOnceItFallsSilent) {
    auto socket = helper.socketPath();
    ClientProcess client([&](ClientProcess& self) {
        test::RawHelperClient raw(socket);
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        self.report();
        // A live client: one request a second, each reported once answered.
        for (;;) {
            ::sleep(1);
            if (!raw.call(selector::ping)) {
                ::_exit(4);
            }
            self.report();
        }
    });
    ASSERT_EQ(client.nextReport(), kStepDone);
    // Requests keep coming: twelve answers later, well past the watchdog's ten seconds, the fan is
    // still manual.
    for (int answered = 0; answered < 12; ++answered) {
        ASSERT_EQ(client.nextReport(), kStepDone);
    }
    ASSERT_TRUE(fanIsManual(0));

    client.signal(SIGSTOP);
    auto took = timeUntilAutomatic(0, kWatchdogPatience);
    ASSERT_TRUE(took.has_value());
    RecordProperty(
        "milliseconds_until_automatic",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
    client.signal(SIGCONT);
}

// Handing one fan back once turned the watchdog off for all: the other fan of a client that then
// hung stayed manual for good.
TEST_F(FanControlHelperTest, AfterOneFanIsHandedBackAHungClientsOtherFanStillReturns) {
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
    EXPECT_TRUE(timeUntilAutomatic(0, kWatchdogPatience).has_value());
    client.signal(SIGCONT);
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

// What /proc says of a process: a field of its status, in its own unit (kB for memory).
long statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Bodies that announce more than any decoder may take on trust, or nest deeper than its stack.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> hostileBodies() {
    auto bodies = test::hostileCborBodies();
    bodies.emplace_back(
        "a request whose arguments announce 2^63 - 1 elements",
        test::withHugeLastArray(xpc::Json::to_cbor(
            {{"kind", "request"}, {"id", 1}, {"selector", "ping:"}, {"arguments", 0}})));
    return bodies;
}

// Such bodies once ended the helper (an exception left the connection's thread) with fans manual.
TEST_F(FanControlHelperTest, CraftedFramesNeitherEndTheHelperNorLeaveFansManual) {
    auto socket = helper.socketPath();
    ClientProcess holder([&](ClientProcess& self) {
        test::RawHelperClient raw(socket);
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        self.report();
        self.holdOn();
    });
    ASSERT_EQ(holder.nextReport(), kStepDone);
    for (const auto& [name, body] : hostileBodies()) {
        test::RawHelperClient raw(socket);
        ASSERT_TRUE(raw.connected()) << name;
        raw.sendBytes(test::RawHelperClient::framed(body));
        EXPECT_EQ(raw.outcome(), test::RawHelperClient::Outcome::closed) << name;
        ASSERT_TRUE(helper.running()) << name;
    }
    // The crafted connections were lost connections too; the holder's fan went back with them.
    EXPECT_FALSE(fanIsManual(0));
    EXPECT_EQ(controller()->readFans().size(), 2u);
}

// A service stop or a shutdown once ended the helper with the fans left as they were.
TEST_F(FanControlHelperTest, AStopSignalHandsEveryFanBackBeforeTheHelperExits) {
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string name = ::strsignal(stopSignal);
        auto socket = helper.socketPath();
        ClientProcess client([&](ClientProcess& self) {
            test::RawHelperClient raw(socket);
            raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
            raw.call(selector::setFanTargetRPM, {xpc::Value(std::int64_t{0}), xpc::Value(5000.0)});
            raw.call(selector::setFanMode, {xpc::Value(std::int64_t{1}), xpc::Value(true)});
            self.report();
            self.holdOn();
        });
        ASSERT_EQ(client.nextReport(), kStepDone) << name;
        ASSERT_TRUE(fanIsManual(0)) << name;
        auto status = helper.signalAndWait(stopSignal);
        ASSERT_TRUE(status.has_value()) << name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name;
        EXPECT_FALSE(fanIsManual(0)) << name;
        EXPECT_FALSE(fanIsManual(1)) << name;
        helper.start();
    }
}

// A helper killed (or crashed) and started again once left the fans manual for good when no client
// came back, and past the watchdog's time when the old client hung: the new helper believed no fan
// was manual.
TEST_F(FanControlHelperTest, AHelperStartedAgainHandsBackWhatTheKilledOneLeftManual) {
    for (bool clientHangs : {false, true}) {
        const std::string name = clientHangs ? "old client hung" : "no client";
        auto socket = helper.socketPath();
        ClientProcess client([&](ClientProcess& self) {
            test::RawHelperClient raw(socket);
            raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
            raw.call(selector::setFanMode, {xpc::Value(std::int64_t{1}), xpc::Value(true)});
            self.report();
            self.holdOn();
        });
        ASSERT_EQ(client.nextReport(), kStepDone) << name;
        client.signal(clientHangs ? SIGSTOP : SIGKILL);
        ASSERT_TRUE(helper.signalAndWait(SIGKILL).has_value()) << name;
        ASSERT_TRUE(fanIsManual(0)) << name;
        // The new helper hands the fans back before it listens, long before any watchdog could.
        helper.start();
        EXPECT_FALSE(fanIsManual(0)) << name;
        EXPECT_FALSE(fanIsManual(1)) << name;
        if (clientHangs) {
            client.signal(SIGCONT);
        }
    }
}

// A reset during an outage of the machine once counted every unreadable key as absent, reported
// success and stopped watching: the fans stayed manual once the machine answered again. Then the
// failed hand-back of a client's end was tried again only after a silence, which another client
// that keeps speaking (as the application does) never left: the fan stayed manual for good.
TEST_F(FanControlHelperTest, AHandBackThatFailsDuringAnOutageIsDoneOnceTheMachineAnswers) {
    auto socket = helper.socketPath();
    ClientProcess client([&](ClientProcess& self) {
        test::RawHelperClient raw(socket);
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        self.report();
        self.holdOn();
    });
    ASSERT_EQ(client.nextReport(), kStepDone);
    hardware.setAvailable(false);
    client.signal(SIGKILL);
    // The forced reset meets the outage: the machine refuses the helper's writes.
    const auto patience = Clock::now() + kWatchdogPatience;
    while (hardware.requestCounts().refused == 0 && Clock::now() < patience) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(hardware.requestCounts().refused, 0);
    hardware.setAvailable(true);
    test::RawHelperClient live(socket);
    auto took =
        timeUntilAutomatic(0, kWatchdogPatience, [&] { ASSERT_TRUE(live.call(selector::ping)); });
    ASSERT_TRUE(took.has_value());
}

// A client that pipelined 200,000 requests and was killed once had them all served before its
// loss was acted on (the fans came back 58 s later), and the helper's memory grew with the queue.
TEST_F(FanControlHelperTest, AKilledFloodingClientsFansReturnAtOnceAndTheFloodIsNotKept) {
    auto socket = helper.socketPath();
    ClientProcess client([&](ClientProcess& self) {
        auto interface = FanControlXPCInterfaceFactory::make();
        const xpc::Method* method = interface->method(selector::setFanTargetRPM);
        xpc::Frame frame;
        frame.id = 10;
        frame.selector = std::string(selector::setFanTargetRPM);
        frame.arguments = xpc::encodeArguments({xpc::Value(std::int64_t{0}), xpc::Value(2000.0)},
                                               method->arguments);
        const auto request = test::RawHelperClient::framed(xpc::encodeFrame(frame));
        std::vector<std::uint8_t> flood;
        flood.reserve(request.size() * kFloodRequests);
        for (int i = 0; i < kFloodRequests; ++i) {
            flood.insert(flood.end(), request.begin(), request.end());
        }
        // The flood is ready before the first request: building it takes longer than the
        // watchdog's patience.
        test::RawHelperClient raw(socket);
        raw.call(selector::setFanMode, {xpc::Value(std::int64_t{0}), xpc::Value(true)});
        // Its replies are taken as they come, so only the flood itself is in question; once a
        // good many have come, the helper has been reading the flood for a while.
        std::thread([&self, fd = raw.descriptor()] {
            std::vector<char> sink(64 * 1024);
            std::size_t received = 0;
            bool reported = false;
            for (ssize_t got; (got = ::recv(fd, sink.data(), sink.size(), 0)) > 0;) {
                received += static_cast<std::size_t>(got);
                if (!reported && received >= kFloodRepliesBeforeMeasuring) {
                    reported = true;
                    self.report();
                }
            }
        }).detach();
        self.report();
        raw.sendBytes(flood);  // waits whenever the helper stops reading
        self.holdOn();
    });
    const long memoryBefore = statusField(helper.pid(), "VmRSS");
    ASSERT_EQ(client.nextReport(), kStepDone);
    ASSERT_EQ(client.nextReport(), kStepDone);  // replies to the flood are flowing
    const long memoryDuring = statusField(helper.pid(), "VmRSS");
    ASSERT_TRUE(fanIsManual(0));
    client.signal(SIGKILL);
    auto took = timeUntilAutomatic(0, kWatchdogPatience);
    ASSERT_TRUE(took.has_value());
    // Served first, the flood reached the machine whole before the hand-back (58 s later).
    EXPECT_LT(hardware.requestCounts().received, kFloodRequests);
    // Unbounded, the queue of decoded requests held tens of megabytes (92 MB for this flood).
    EXPECT_LT(memoryDuring - memoryBefore, 32 * 1024) << "kB";
    RecordProperty(
        "milliseconds_until_automatic",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
}

TEST_F(FanControlHelperTest, AFanIndexTheMachineDoesNotHaveIsRefusedAndChangesNothing) {
    test::RawHelperClient raw(helper.socketPath());
    for (std::int64_t fan : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{15},
                             std::numeric_limits<std::int64_t>::max()}) {
        auto reply = raw.call(selector::setFanMode, {xpc::Value(fan), xpc::Value(true)});
        ASSERT_TRUE(reply);
        EXPECT_FALSE(*(*reply)[0].as<bool>()) << fan;
        EXPECT_EQ(*(*reply)[1].as<std::string>(),
                  SMCFanServiceError::missingFanKey("F" + std::to_string(fan) + "Md").what());
    }
    EXPECT_EQ(SMCBridge::decodeDouble(observer.bridge()->readKey("FS! ")), 0.0);
}

// Every silent connection once held two threads of the helper, without limit: 1,000 of them gave
// it 2,003 threads, and under a task limit the real client was refused.
TEST_F(FanControlHelperTest, SilentConnectionsAreBoundedAndARealClientIsStillServed) {
    std::vector<std::unique_ptr<test::RawHelperClient>> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<test::RawHelperClient>(helper.socketPath()));
    }
    auto fans = controller();
    // While the helper is still closing silent connections to make room, its backlog can be
    // full, and a connect is then refused at once; a real client asks again, as the loop does.
    std::vector<FanLimits> read;
    auto deadline = Clock::now() + kPatience;
    while (read.empty() && Clock::now() < deadline) {
        try {
            read = fans->readFans();
        } catch (const FanControllerError&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(read.size(), 2u);
    fans->setManualMode(0, true);
    EXPECT_TRUE(fanIsManual(0));
    // The limit's connections, two threads each, and the helper's own few; the threads of the
    // connections closed to make room end a moment after.
    const long bound = 2 * 16 + 8;
    deadline = Clock::now() + kPatience;
    while (statusField(helper.pid(), "Threads") > bound && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(statusField(helper.pid(), "Threads"), bound);
    EXPECT_TRUE(helper.running());
}

}  // namespace
}  // namespace ordax
