#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fan_control_client/FailureText.hpp"
#include "fan_control_client/FakeHelperService.hpp"
#include "fan_control_client/XPCFanController.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::failureText;
using test::FakeHelperServer;
using test::FakeHelperService;

std::vector<std::string> strings(std::initializer_list<const char*> items) {
    return {items.begin(), items.end()};
}

class XPCFanControllerTest : public testing::Test {
  protected:
    // Where the time-out is not the subject it is generous: a crowded computer outlasts 2 s.
    std::unique_ptr<XPCFanController> controller(std::chrono::duration<double> timeout = 60s) {
        XPCFanController::Options options;
        options.requestTimeout = timeout;
        options.directory = server.directory;
        return std::make_unique<XPCFanController>(std::string(kFanControlHelperServiceName),
                                                  nullptr, options);
    }

    FakeHelperServer server;
    FakeHelperService& helper = *server.service;
};

TEST_F(XPCFanControllerTest, ChecksReadinessOncePerConnection) {
    auto fans = controller();
    EXPECT_EQ(fans->readFans(), (std::vector<FanLimits>{{0, 1200, 6000, 2400, 2400, false}}));
    EXPECT_EQ(helper.selectors(), strings({"ping:", "version:", "readFans:"}));
    helper.clearSelectors();
    fans->readFans();
    fans->setManualMode(0, true);
    EXPECT_EQ(helper.selectors(), strings({"readFans:", "setFanModeWithFanID:enabled:reply:"}));
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(XPCFanControllerTest, AcceptsHelpersFromVersionZeroThreeOn) {
    for (const char* version : {"0.3.0", "0.3", "0.3.0.1", "1", "10.0"}) {
        helper.versionText = version;
        EXPECT_NO_THROW(controller()->readFans()) << version;
    }
}

TEST_F(XPCFanControllerTest, RefusesOlderHelpersAtOnceWithoutRetrying) {
    for (const char* version : {"0.2.9", "abc", ""}) {
        helper.versionText = version;
        helper.clearSelectors();
        auto fans = controller();
        EXPECT_EQ(failureText([&] { fans->readFans(); }),
                  std::string("Incompatible helper version ") + version + ", requires 0.3.0+");
        EXPECT_EQ(helper.selectors(), strings({"ping:", "version:"})) << version;
        // The version is still reported for what it is.
        EXPECT_EQ(fans->helperVersion(), version);
    }
}

TEST_F(XPCFanControllerTest, ASilentHelperTimesOutDuringPingWithoutRetrying) {
    helper.silent = true;
    auto fans = controller(0.5s);
    // How long the attempt takes is measured in bench/FanControlRoundTrip.cpp.
    EXPECT_EQ(failureText([&] { fans->readFans(); }), "Fan helper request timed out during ping");
    // On a loaded computer the attempt may time out before the helper has read its ping, and a
    // helper drops the requests of a peer that has gone: the ping may never arrive.
    const std::vector<std::string> asked = helper.selectors();
    EXPECT_LE(asked.size(), 1u);
    for (const std::string& selector : asked) {
        EXPECT_EQ(selector, "ping:");
    }
    EXPECT_EQ(fans->helperVersion(), std::nullopt);
}

TEST_F(XPCFanControllerTest, APingAnsweredFalseIsUnavailable) {
    helper.alive = false;
    EXPECT_EQ(failureText([&] { controller()->resetAuto(); }), "Fan helper unavailable");
    // The helper answered: a fresh connection would reach the same helper.
    EXPECT_EQ(helper.selectors(), strings({"ping:"}));
}

struct WriteCase {
    const char* name;
    std::function<void(XPCFanController&)> call;
    const char* fallbackText;
};

TEST_F(XPCFanControllerTest, WriteRepliesFailWithTheHelpersTextOrTheOperationsOwn) {
    std::vector<WriteCase> cases{
        {"setFanMode", [](XPCFanController& c) { c.setManualMode(1, true); }, "setFanMode failed"},
        {"setFanTargetRPM", [](XPCFanController& c) { c.setTargetRPM(1, 3000); },
         "setFanTargetRPM failed"},
        {"resetFanControl", [](XPCFanController& c) { c.resetAuto(); }, "resetFanControl failed"},
    };
    auto fans = controller();
    for (const WriteCase& write : cases) {
        helper.writeAnswer = {false, std::nullopt};
        EXPECT_EQ(failureText([&] { write.call(*fans); }), write.fallbackText);
        helper.writeAnswer = {false, "SMC write failed"};
        EXPECT_EQ(failureText([&] { write.call(*fans); }), "SMC write failed") << write.name;
        helper.writeAnswer = {true, "ignored"};
        EXPECT_EQ(failureText([&] { write.call(*fans); }), "") << write.name;
    }
}

TEST_F(XPCFanControllerTest, AFanListWithAnErrorTextIsAFailure) {
    helper.readError = "SMC key F0Ac unreadable";
    EXPECT_EQ(failureText([&] { controller()->readFans(); }), "SMC key F0Ac unreadable");
    // A helper error is not retried.
    EXPECT_EQ(helper.selectors(), strings({"ping:", "version:", "readFans:"}));
}

TEST_F(XPCFanControllerTest, ElementsThatAreNotFiniteFanReadingsFailTheRead) {
    std::vector<platform::xpc::Array> replies{
        {platform::xpc::Value(std::int64_t{1})},
        {platform::xpc::Value("fan")},
        {platform::xpc::Value(platform::xpc::ObjectPtr(std::make_shared<FanReadingDTO>(
            FanLimits{0, 0, std::numeric_limits<double>::infinity(), 0, 0, false})))},
    };
    for (const auto& reply : replies) {
        helper.fans = reply;
        EXPECT_EQ(failureText([&] { controller()->readFans(); }),
                  "Fan helper sent an invalid fan reading");
    }
}

TEST_F(XPCFanControllerTest, AnInterruptedConnectionIsReplacedAndCheckedAgain) {
    auto fans = controller();
    fans->readFans();
    server.dropConnections();
    helper.clearSelectors();
    // The controller learns of the interruption on the connection's queue; until it has, a
    // request may still travel on the reconnected old connection.
    for (int tries = 0; tries < 500; ++tries) {
        fans->readFans();
        auto seen = helper.selectors();
        if (std::find(seen.begin(), seen.end(), "ping:") != seen.end()) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    auto seen = helper.selectors();
    auto ping = std::find(seen.begin(), seen.end(), "ping:");
    ASSERT_NE(ping, seen.end());
    EXPECT_EQ(std::vector<std::string>(ping, seen.end()),
              strings({"ping:", "version:", "readFans:"}));
}

TEST_F(XPCFanControllerTest, ARequestWhoseConnectionIsLostIsSentOnceMoreOnAFreshOne) {
    auto fans = controller();
    fans->readFans();
    helper.clearSelectors();
    helper.silent = true;
    std::thread reader([&] { EXPECT_NO_THROW(fans->readFans()); });
    // The helper goes away, as a restarted one does, while the read waits for its reply.
    const auto patience = std::chrono::steady_clock::now() + 60s;
    while (helper.selectors().empty() && std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(10ms);
    }
    helper.silent = false;
    server.dropConnections();
    reader.join();
    EXPECT_EQ(helper.selectors(), strings({"readFans:", "ping:", "version:", "readFans:"}));
    EXPECT_EQ(server.accepted(), 2);
}

// A test remote that keeps its replies until told to answer.
class HeldReplies final : public FanControlXPCProtocol {
  public:
    void ping(BoolReply reply) override { reply(true); }
    void version(TextReply reply) override { reply("0.3.0"); }
    void readFans(FansReply reply) override {
        std::lock_guard lock(mutex);
        held.push_back(reply);
    }
    void setFanMode(std::int64_t, bool, WriteReply reply) override { reply(true, {}); }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override { reply(true, {}); }
    void resetFanControl(WriteReply reply) override { reply(true, {}); }

    std::mutex mutex;
    std::vector<FansReply> held;
};

TEST(XPCFanControllerTestRemote, RepliesAfterTheTimeLimitChangeNothing) {
    auto remote = std::make_shared<HeldReplies>();
    XPCFanController::Options options;
    options.requestTimeout = 0.05s;
    XPCFanController fans("unused", remote, options);
    EXPECT_EQ(failureText([&] { fans.readFans(); }),
              "Fan helper request timed out during readFans");
    // A request that timed out is not sent again: the call costs one wait.
    ASSERT_EQ(remote->held.size(), 1u);
    for (auto& reply : remote->held) {
        reply({}, std::nullopt);
    }
    EXPECT_EQ(fans.helperVersion(), "0.3.0");
}

TEST(XPCFanControllerTestRemote, ConcurrentRequestsDoNotWaitForEachOther) {
    auto remote = std::make_shared<HeldReplies>();
    XPCFanController::Options options;
    options.requestTimeout = 60s;
    XPCFanController fans("unused", remote, options);
    fans.resetAuto();  // validated
    std::thread reader([&] { EXPECT_NO_THROW(fans.readFans()); });
    // The reader waits for its reply; a write still completes meanwhile.
    for (;;) {
        std::lock_guard lock(remote->mutex);
        if (!remote->held.empty()) {
            break;
        }
        std::this_thread::yield();
    }
    fans.setTargetRPM(0, 2000);
    {
        std::lock_guard lock(remote->mutex);
        remote->held.front()({}, std::nullopt);
    }
    reader.join();
}

// A test remote that keeps the replies to its writes until told to answer.
class HeldWrites final : public FanControlXPCProtocol {
  public:
    void ping(BoolReply reply) override { reply(true); }
    void version(TextReply reply) override { reply("0.3.0"); }
    void readFans(FansReply reply) override { reply({}, std::nullopt); }
    void setFanMode(std::int64_t, bool, WriteReply reply) override { hold(std::move(reply)); }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override {
        hold(std::move(reply));
    }
    void resetFanControl(WriteReply reply) override { hold(std::move(reply)); }

    void answerNext(bool success) {
        WriteReply reply;
        {
            std::lock_guard lock(mutex_);
            ASSERT_FALSE(held_.empty());
            reply = std::move(held_.front());
            held_.erase(held_.begin());
        }
        reply(success, success ? std::nullopt : std::optional<std::string>("refused"));
    }

  private:
    void hold(WriteReply reply) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(reply));
    }
    std::mutex mutex_;
    std::vector<WriteReply> held_;
};

struct LateReplyCase {
    const char* name;
    std::function<void(XPCFanController&)> call;
    bool succeeds;
    LateFanReplies::Effect reported;
};

// The helper carries out a request its caller gave up on: the caller hears
// from a late reply what it did to the fans, and only what took a fan or
// handed them back counts.
TEST(XPCFanControllerTestRemote, ALateReplyTellsWhatTheRequestDidToTheFans) {
    const std::vector<LateReplyCase> cases = {
        {"a fan taken", [](XPCFanController& f) { f.setManualMode(0, true); }, true,
         LateFanReplies::Effect::fanTaken},
        {"a fan let go", [](XPCFanController& f) { f.setManualMode(0, false); }, true,
         LateFanReplies::Effect::none},
        {"a target", [](XPCFanController& f) { f.setTargetRPM(0, 2000); }, true,
         LateFanReplies::Effect::none},
        {"a hand-back", [](XPCFanController& f) { f.resetAuto(); }, true,
         LateFanReplies::Effect::handedBack},
        {"a refused hand-back", [](XPCFanController& f) { f.resetAuto(); }, false,
         LateFanReplies::Effect::none},
        {"a refused write", [](XPCFanController& f) { f.setManualMode(1, true); }, false,
         LateFanReplies::Effect::none},
    };
    for (const LateReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto remote = std::make_shared<HeldWrites>();
        XPCFanController::Options options;
        options.requestTimeout = 0.05s;
        XPCFanController fans("unused", remote, options);
        EXPECT_THROW(c.call(fans), FanControllerError);
        EXPECT_EQ(fans.takeLateReplies(), LateFanReplies{}) << "nothing has come yet";
        remote->answerNext(c.succeeds);
        // Any reply says the helper answers again; only some say what it did to the fans.
        EXPECT_EQ(fans.takeLateReplies(), (LateFanReplies{true, c.reported}));
        EXPECT_EQ(fans.takeLateReplies(), LateFanReplies{}) << "told once";
    }
}

// In the helper's order: the last late reply is what holds the fans.
TEST(XPCFanControllerTestRemote, TheLastOfSeveralLateRepliesCounts) {
    auto remote = std::make_shared<HeldWrites>();
    XPCFanController::Options options;
    options.requestTimeout = 0.05s;
    XPCFanController fans("unused", remote, options);
    EXPECT_THROW(fans.setManualMode(0, true), FanControllerError);
    remote->answerNext(true);
    EXPECT_THROW(fans.resetAuto(), FanControllerError);
    remote->answerNext(true);
    EXPECT_EQ(fans.takeLateReplies().effect, LateFanReplies::Effect::handedBack);

    EXPECT_THROW(fans.resetAuto(), FanControllerError);
    remote->answerNext(true);
    EXPECT_THROW(fans.setManualMode(1, true), FanControllerError);
    remote->answerNext(true);
    EXPECT_EQ(fans.takeLateReplies().effect, LateFanReplies::Effect::fanTaken);
}

}  // namespace
}  // namespace ordax
