#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fan_control_client/FailureText.hpp"
#include "fan_control_client/FakeHelperService.hpp"
#include "fan_control_client/XPCFanController.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::failureText;
using test::FakeHelperServer;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kShortTimeOut{2000};
// Late replies land this far at most after the client has given up on them.
constexpr int kLatestMicroseconds = 300;

const platform::xpc::Array& oneFan() {
    static const platform::xpc::Array fans{platform::xpc::Value(platform::xpc::ObjectPtr(
        std::make_shared<FanReadingDTO>(FanLimits{0, 1200, 6000, 2400, 2400, false})))};
    return fans;
}

std::uint32_t announcedSeed(const char* test) {
    const std::uint32_t seed = std::random_device{}();
    std::printf("%s: seed %u\n", test, seed);
    return seed;
}

// A test remote that answers at once, except fan reads while `late` is set: those it answers
// from another thread a moment after the client's time limit.
class LateReplies final : public FanControlXPCProtocol {
  public:
    explicit LateReplies(std::uint32_t seed) : random_(seed) {}
    ~LateReplies() override { awaitDelivered(); }

    std::atomic<bool> late{false};
    std::atomic<int> readsReceived{0};
    // Set once the late reply has been handed to the client.
    std::atomic<bool> delivered{false};

    void ping(BoolReply reply) override { reply(true); }
    void version(TextReply reply) override { reply("0.3.0"); }
    void readFans(FansReply reply) override {
        const Clock::time_point received = Clock::now();
        ++readsReceived;
        if (!late) {
            reply(oneFan(), std::nullopt);
            return;
        }
        const std::chrono::microseconds after{
            std::uniform_int_distribution<int>(0, kLatestMicroseconds)(random_)};
        delivered = false;
        replier_ = std::thread([this, reply, at = received + kShortTimeOut + after] {
            std::this_thread::sleep_until(at);
            reply(oneFan(), std::nullopt);
            delivered = true;
        });
    }
    void setFanMode(std::int64_t, bool, WriteReply reply) override { reply(true, {}); }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override { reply(true, {}); }
    void resetFanControl(WriteReply reply) override { reply(true, {}); }

    void awaitDelivered() {
        if (replier_.joinable()) {
            replier_.join();
        }
    }

  private:
    std::mt19937 random_;
    std::thread replier_;
};

// The reply to a request that timed out may arrive while the failing call is still on its way
// out. Once it has arrived, the helper owes nothing: the next call must be sent and served, not
// failed for a reply still thought owed (which kept a healthy helper away for a minute).
TEST(XPCFanControllerTimeOutBoundary, OnceTheLateReplyHasArrivedTheNextCallIsSentAndServed) {
    auto remote = std::make_shared<LateReplies>(announcedSeed("late replies"));
    XPCFanController::Options options;
    options.requestTimeout = kShortTimeOut;
    // Loops until the reply has landed before the failing call returned this often.
    constexpr int kBoundaryHits = 60;
    constexpr int kMostCalls = 5000;
    int calls = 0;
    int timedOut = 0;
    int boundaryHits = 0;
    int refused = 0;
    for (; calls < kMostCalls && boundaryHits < kBoundaryHits; ++calls) {
        // A fresh controller each time: one refusal must not hide the next.
        XPCFanController fans("unused", remote, options);
        remote->late = true;
        try {
            fans.readFans();
        } catch (const FanControllerError&) {
            ++timedOut;
            if (remote->delivered) {
                ++boundaryHits;
            }
        }
        remote->awaitDelivered();
        remote->late = false;
        const int before = remote->readsReceived;
        const std::string failure = failureText([&] { fans.readFans(); });
        if (!failure.empty() || remote->readsReceived == before) {
            ++refused;
        }
    }
    std::printf(
        "%d calls, %d timed out, %d replies landed before the call had failed, "
        "%d next calls refused\n",
        calls, timedOut, boundaryHits, refused);
    EXPECT_EQ(refused, 0);
}

// A helper behind a socket that keeps its fan-read and version replies, while `hold` is set,
// until the test lets them go; writes it refuses.
class HoldingHelper final : public FanControlXPCProtocol {
  public:
    std::atomic<bool> hold{false};

    // Runs once each ping is answered.
    void setAfterPing(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        afterPing_ = std::move(action);
    }

    void ping(BoolReply reply) override {
        reply(true);
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = afterPing_;
        }
        if (action) {
            action();
        }
    }
    void version(TextReply reply) override {
        if (!hold) {
            reply("0.3.0");
            return;
        }
        keep([reply] { reply("0.3.0"); });
    }
    void readFans(FansReply reply) override {
        if (!hold) {
            reply(oneFan(), std::nullopt);
            return;
        }
        keep([reply] { reply(oneFan(), std::nullopt); });
    }
    void setFanMode(std::int64_t, bool, WriteReply reply) override { refuse(reply); }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override { refuse(reply); }
    void resetFanControl(WriteReply reply) override { refuse(reply); }

    // When the first reply still kept arrived.
    Clock::time_point awaitKept() {
        std::unique_lock lock(mutex_);
        kept_.wait(lock, [&] { return !held_.empty(); });
        return firstKeptAt_;
    }
    void answerKept() {
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard lock(mutex_);
            answers.swap(held_);
        }
        for (auto& answer : answers) {
            answer();
        }
    }

  private:
    void keep(std::function<void()> answer) {
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) {
                firstKeptAt_ = Clock::now();
            }
            held_.push_back(std::move(answer));
        }
        kept_.notify_all();
    }
    static void refuse(const WriteReply& reply) { reply(false, "SMC write failed"); }

    std::mutex mutex_;
    std::condition_variable kept_;
    std::vector<std::function<void()>> held_;
    Clock::time_point firstKeptAt_;
    std::function<void()> afterPing_;
};

XPCFanController controllerFor(const FakeHelperServer& server,
                               std::chrono::duration<double> timeout) {
    XPCFanController::Options options;
    options.requestTimeout = timeout;
    // A reply owed for real stays owed through the test: only a stale one could be given up.
    options.longestOwedReply = 1h;
    options.directory = server.directory;
    return XPCFanController(std::string(kFanControlHelperServiceName), nullptr, options);
}

// Calls until one is served, for at most `patience`: the cut of a connection reaches the client
// in its own time. A reply thought owed although the connection that owed it is gone refuses
// every call until then.
bool servedWithin(XPCFanController& fans, std::chrono::seconds patience) {
    const Clock::time_point end = Clock::now() + patience;
    while (Clock::now() < end) {
        if (failureText([&] { fans.readFans(); }).empty()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The helper goes away just as the client gives up on its reply, as one killed at that moment.
TEST(XPCFanControllerTimeOutBoundary, OnceTheCutHasArrivedTheNextCallIsSentAndServed) {
    std::mt19937 random(announcedSeed("cut at the time-out"));
    auto helper = std::make_shared<HoldingHelper>();
    FakeHelperServer server(helper);
    // Long enough for most round trips; one that outlasts it is only tried again by servedWithin.
    constexpr std::chrono::milliseconds kTimeOut{20};
    constexpr int kRounds = 150;
    int timedOut = 0;
    for (int round = 0; round < kRounds; ++round) {
        XPCFanController fans = controllerFor(server, kTimeOut);
        ASSERT_TRUE(servedWithin(fans, 20s));
        helper->hold = true;
        const std::chrono::microseconds after{
            std::uniform_int_distribution<int>(0, kLatestMicroseconds)(random)};
        std::thread cutter([&] {
            std::this_thread::sleep_until(helper->awaitKept() + kTimeOut + after);
            server.dropConnections();
        });
        if (!failureText([&] { fans.readFans(); }).empty()) {
            ++timedOut;
        }
        cutter.join();
        helper->hold = false;
        // A read sent again on a fresh connection after the cut is owed for real: answered now.
        helper->answerKept();
        ASSERT_TRUE(servedWithin(fans, 20s))
            << "round " << round << ", cut " << after.count() << " us after the time-out";
    }
    std::printf("%d rounds, %d timed out\n", kRounds, timedOut);
}

struct OtherRequest {
    const char* name;
    std::function<bool(XPCFanController&)> servedTo;
};

// A failure of one thread's request drops the connection; the request of another thread that
// waits on it (the inventory read or the version query of a finishing capture) still gets its
// reply.
TEST(XPCFanControllerTimeOutBoundary, AnotherThreadsRequestIsNotFailedByThisThreadsFailure) {
    const std::vector<OtherRequest> others{
        {"readFans", [](XPCFanController& fans) { return fans.readFans().size() == 1; }},
        {"helperVersion", [](XPCFanController& fans) { return fans.helperVersion() == "0.3.0"; }},
    };
    for (const OtherRequest& other : others) {
        SCOPED_TRACE(other.name);
        auto helper = std::make_shared<HoldingHelper>();
        FakeHelperServer server(helper);
        XPCFanController fans = controllerFor(server, 60s);
        ASSERT_FALSE(fans.readFans().empty());
        helper->hold = true;
        bool served = false;
        std::string failure;
        std::thread waiting([&] { failure = failureText([&] { served = other.servedTo(fans); }); });
        helper->awaitKept();
        EXPECT_EQ(failureText([&] { fans.setTargetRPM(0, 9000); }), "SMC write failed");
        helper->answerKept();
        waiting.join();
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(served);
        helper->hold = false;
        // The failure still cost its connection: the next call checks a fresh one.
        EXPECT_FALSE(fans.readFans().empty());
        EXPECT_EQ(server.accepted(), 2);
    }
}

// A helper that dies after answering the ping, before the version request reaches it, is not
// running: that reads as a ping without answer, never as a helper that is unavailable (which
// would turn the hybrid controller to the local side for good).
TEST(XPCFanControllerTimeOutBoundary, AHelperThatDiesDuringTheReadinessCheckReadsAsNotRunning) {
    constexpr int kRounds = 100;
    int unavailable = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto helper = std::make_shared<HoldingHelper>();
        FakeHelperServer server(helper);
        helper->setAfterPing([&server] {
            server.stopListening();
            server.dropConnections();
        });
        XPCFanController fans = controllerFor(server, 60s);
        const std::string failure = failureText([&] { fans.readFans(); });
        EXPECT_EQ(failure, "Fan helper request timed out during ping") << "round " << round;
        unavailable += failure == "Fan helper unavailable" ? 1 : 0;
    }
    std::printf("%d rounds, %d failed as unavailable\n", kRounds, unavailable);
}

struct OwedReplyEnd {
    const char* name;
    // Ends the wait for the reply the helper owes.
    std::function<void(HoldingHelper&, FakeHelperServer&)> end;
    // Whether the client is to hear that a late reply arrived.
    bool arrived;
};

// While a reply is owed, the request may still reach the fans; once it comes, or its connection
// is gone, it no longer may. Only a reply tells that the helper answers: a cut reported as a late
// arrival ended the wait for the contact turn although nothing had answered.
TEST(XPCFanControllerTimeOutBoundary, AnOwedRequestMayLandUntilItsReplyOrItsConnectionEnds) {
    const std::vector<OwedReplyEnd> ends{
        {"the reply comes", [](HoldingHelper& helper, FakeHelperServer&) { helper.answerKept(); },
         true},
        {"the connection is cut",
         [](HoldingHelper&, FakeHelperServer& server) { server.dropConnections(); }, false},
    };
    for (const OwedReplyEnd& c : ends) {
        SCOPED_TRACE(c.name);
        auto helper = std::make_shared<HoldingHelper>();
        FakeHelperServer server(helper);
        XPCFanController fans = controllerFor(server, 50ms);
        ASSERT_TRUE(servedWithin(fans, 20s));
        EXPECT_FALSE(fans.requestMayStillLand());
        helper->hold = true;
        EXPECT_NE(failureText([&] { fans.readFans(); }), "");
        EXPECT_TRUE(fans.requestMayStillLand()) << "the helper owes the reply";
        helper->hold = false;
        c.end(*helper, server);
        const Clock::time_point deadline = Clock::now() + 20s;
        while (fans.requestMayStillLand() && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(fans.requestMayStillLand());
        ASSERT_TRUE(servedWithin(fans, 20s));
        EXPECT_EQ(fans.takeLateReplies().arrived, c.arrived);
        helper->answerKept();
    }
}

}  // namespace
}  // namespace ordax
