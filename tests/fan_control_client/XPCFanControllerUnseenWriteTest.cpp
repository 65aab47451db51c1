// A write that takes a fan and whose fate the client did not see may still land: the machine
// carries out what the helper sent it, however late, whatever the helper answered and whether the
// helper lived. Over a real socket to a scripted helper, with the window measured on a manual
// clock.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/FanAuthority.hpp"
#include "fan_control_client/FailureText.hpp"
#include "fan_control_client/FakeHelperService.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "platform/iokit/IOKit.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::failureText;
using test::FakeHelperServer;

constexpr std::chrono::milliseconds kTimeOut{250};
const Seconds kWindow{60.0};

// What the helper says when the machine kept its write past the link's limit.
std::string unansweredWriteText() {
    return SMCBridgeError::kernelFailure("write(FS! )", platform::kIOReturnNotResponding).what();
}

// A helper behind a socket whose fan reads show fans 0 and 1 in the modes `manual` gives them (a
// write of the client's landing, or another writer's), and which keeps its answer to a write that
// takes a fan, while `hold` is set, until the test gives it (or cuts the connection).
class ScriptedHelper final : public FanControlXPCProtocol {
  public:
    std::atomic<bool> hold{false};
    std::array<std::atomic<bool>, 2> manual{};
    std::atomic<bool> holdResets{false};
    // As the machine does it: a hand-back carried out puts every fan back to automatic.
    std::atomic<bool> resetsFans{false};
    // The helper turns hand-backs down with a failure of its own.
    std::atomic<bool> refuseResets{false};

    void ping(BoolReply reply) override { reply(true); }
    void version(TextReply reply) override { reply("0.3.0"); }
    void readFans(FansReply reply) override {
        note("readFans");
        platform::xpc::Array fans;
        for (const FanLimits& fan : {FanLimits{0, 1200, 6000, 2400, 2400, manual[0].load()},
                                     FanLimits{1, 1200, 6000, 2400, 2400, manual[1].load()}}) {
            fans.emplace_back(platform::xpc::ObjectPtr(std::make_shared<FanReadingDTO>(fan)));
        }
        reply(fans, std::nullopt);
    }
    void setFanMode(std::int64_t, bool enabled, WriteReply reply) override {
        note(enabled ? "manual" : "automatic");
        if (enabled && hold) {
            keep(std::move(reply));
            return;
        }
        reply(true, std::nullopt);
    }
    void setFanTargetRPM(std::int64_t, double, WriteReply reply) override {
        reply(true, std::nullopt);
    }
    void resetFanControl(WriteReply reply) override {
        note("reset");
        if (holdResets) {
            keep(std::move(reply));
            return;
        }
        if (refuseResets) {
            reply(false, std::string("resetFanControl refused"));
            return;
        }
        if (resetsFans) {
            manual[0] = false;
            manual[1] = false;
        }
        reply(true, std::nullopt);
    }

    void awaitKept() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !kept_.empty(); });
    }
    void answerKept(bool success, std::optional<std::string> error) {
        std::vector<WriteReply> kept;
        {
            std::lock_guard lock(mutex_);
            kept.swap(kept_);
        }
        for (auto& reply : kept) {
            reply(success, error);
        }
    }
    void forgetKept() {
        std::lock_guard lock(mutex_);
        kept_.clear();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

  private:
    void note(const char* request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    void keep(WriteReply reply) {
        {
            std::lock_guard lock(mutex_);
            kept_.push_back(std::move(reply));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WriteReply> kept_;
    std::vector<std::string> requests_;
};

struct Fixture {
    std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
    FakeHelperServer server{helper};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    XPCFanController fans{std::string(kFanControlHelperServiceName), nullptr, options()};

    XPCFanController::Options options() {
        XPCFanController::Options options;
        options.requestTimeout = kTimeOut;
        // A reply owed for real stays owed through the test.
        options.longestOwedReply = 1h;
        options.lateWriteWindow = kWindow;
        options.clock = clock;
        options.directory = server.directory;
        return options;
    }

    // The reply owed, or the connection that was to bring it, has settled: nothing of the
    // request's own waiting is left to tell the client whether it may still land.
    void awaitSettled() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((fans.replyOwed() || !failureText([&] { fans.readFans(); }).empty()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_FALSE(fans.replyOwed());
    }

    // A write that takes the fan, kept by the helper until the client has given up on it.
    void writeThatTimesOut(std::int64_t fan = 0) {
        helper->hold = true;
        EXPECT_NE(failureText([&] { fans.setManualMode(fan, true); }), "");
        helper->hold = false;
        EXPECT_TRUE(fans.replyOwed());
        EXPECT_TRUE(fans.requestMayStillLand()) << "the helper owes the reply";
    }

    // A write that takes the fan whose reply never comes, as its connection is cut.
    void writeThatGoesUnseen(std::int64_t fan) {
        writeThatTimesOut(fan);
        helper->forgetKept();
        server.dropConnections();
        awaitSettled();
    }

    // A call that goes through, and whether a request may still land after it.
    void step(const char* what, const std::function<void()>& call, bool mayLand) {
        SCOPED_TRACE(what);
        EXPECT_EQ(failureText(call), "");
        EXPECT_EQ(fans.requestMayStillLand(), mayLand);
    }
};

struct UnseenCase {
    const char* name;
    // How the write's fate goes unseen, from a helper that keeps its reply.
    std::function<void(Fixture&)> after;
    // Whether a request of the client's may still land once that has settled.
    bool mayLand;
    // The same once the connection the answer came on is gone.
    bool mayLandOnceCut;
};

TEST(XPCFanControllerUnseenWrite, AWriteWhoseFateWentUnseenMayLandWhateverTheHelperAnswered) {
    const std::vector<UnseenCase> cases{
        {"no reply, then the connection is cut",
         [](Fixture& f) {
             f.writeThatTimesOut();
             f.helper->forgetKept();
             f.server.dropConnections();
         },
         true, true},
        {"answered late: the machine left the write unanswered",
         [](Fixture& f) {
             f.writeThatTimesOut();
             f.helper->answerKept(false, unansweredWriteText());
         },
         // The helper that says so hands its late write back itself, while it is reached.
         false, true},
        {"answered late: done",
         [](Fixture& f) {
             f.writeThatTimesOut();
             f.helper->answerKept(true, std::nullopt);
         },
         false, false},
        {"answered late: refused",
         [](Fixture& f) {
             f.writeThatTimesOut();
             f.helper->answerKept(false, std::string("F0Md: fan has no such key"));
         },
         false, false},
        {"cut while the write waited, then sent again and done",
         [](Fixture& f) {
             f.helper->hold = true;
             std::thread cutter([&] {
                 f.helper->awaitKept();
                 f.helper->hold = false;
                 f.helper->forgetKept();
                 f.server.dropConnections();
             });
             // Cut before its reply came, or after the client gave up on it: either way it went
             // out and its fate is unknown; the call's own outcome depends on which came first.
             failureText([&] { f.fans.setManualMode(0, true); });
             cutter.join();
         },
         true, true},
    };
    for (const UnseenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
        EXPECT_FALSE(f.fans.requestMayStillLand());
        c.after(f);
        f.awaitSettled();
        // As the loop does each tick: a late reply that took a fan counts until it is taken.
        f.fans.takeLateReplies();
        EXPECT_EQ(f.fans.requestMayStillLand(), c.mayLand);
        f.server.dropConnections();
        f.awaitSettled();
        EXPECT_EQ(f.fans.requestMayStillLand(), c.mayLandOnceCut);
        // Bounded: a machine that keeps a write for a minute has stopped working.
        f.clock->advance(kWindow);
        EXPECT_FALSE(f.fans.requestMayStillLand());
    }
}

TEST(XPCFanControllerUnseenWrite, AWriteThatGivesTheFansBackIsNoneOfThis) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.helper->holdResets = true;
    EXPECT_NE(failureText([&] { f.fans.resetAuto(); }), "");
    f.helper->holdResets = false;
    f.helper->forgetKept();
    f.server.dropConnections();
    f.awaitSettled();
    EXPECT_FALSE(f.fans.requestMayStillLand());
}

// Once a hand-back was answered, the first read that finds the write's own fan manual is handed
// back, and the first read once its window has ended is its last look. A fan manual before the
// hand-back, or after the client took the fans again, spends nothing, nor does another fan alone.
TEST(XPCFanControllerUnseenWrite, TheDoubtEndsAtTheLastLookOnceItsWindowEnded) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.writeThatGoesUnseen(0);
    ASSERT_TRUE(f.fans.requestMayStillLand());

    const auto step = [&](const char* what, const std::function<void()>& call, bool mayLand) {
        f.step(what, call, mayLand);
    };
    f.helper->manual[0] = true;
    step(
        "a fan manual before any hand-back", [&] { f.fans.readFans(); }, true);
    step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    step(
        "the client takes the fans again", [&] { f.fans.setManualMode(0, true); }, true);
    step(
        "its own fan read manual", [&] { f.fans.readFans(); }, true);
    step(
        "handed back again", [&] { f.fans.resetAuto(); }, true);
    f.helper->manual[0] = false;
    step(
        "every fan automatic", [&] { f.fans.readFans(); }, true);
    f.helper->manual[1] = true;
    step(
        "another writer's fan read manual: no landing of the write's", [&] { f.fans.readFans(); },
        false);
    f.helper->manual[1] = false;
    f.helper->manual[0] = true;
    step(
        "the write lands: its fan manual", [&] { f.fans.readFans(); }, true);
    step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    step(
        "its fan manual again", [&] { f.fans.readFans(); }, false);
    f.clock->advance(kWindow);
    step(
        "the window has ended: the last look", [&] { f.fans.readFans(); }, true);
    step(
        "handed back: over", [&] { f.fans.resetAuto(); }, false);
    step(
        "its fan manual again", [&] { f.fans.readFans(); }, false);
}

// Two writes in doubt, taking different fans, land at different times: each is kept as itself,
// and what one has handed back says nothing of the other, which keeps its own until its own
// window ends.
TEST(XPCFanControllerUnseenWrite, EachWriteInDoubtEndsOnItsOwnEvidence) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.writeThatGoesUnseen(0);
    f.clock->advance(5s);
    f.writeThatGoesUnseen(1);
    ASSERT_TRUE(f.fans.requestMayStillLand());

    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    f.helper->manual[0] = true;
    f.step(
        "the write taking fan 0 lands", [&] { f.fans.readFans(); }, true);
    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    f.helper->manual[0] = false;
    f.clock->advance(10s);
    f.step(
        "every fan automatic", [&] { f.fans.readFans(); }, true);
    f.helper->manual[1] = true;
    f.step(
        "the write taking fan 1 lands", [&] { f.fans.readFans(); }, true);
    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    f.helper->manual[0] = true;
    f.step(
        "another program takes both fans", [&] { f.fans.readFans(); }, false);
    f.clock->advance(kWindow);
    f.step(
        "both windows have ended: their last look", [&] { f.fans.readFans(); }, true);
    f.step(
        "handed back: both are over", [&] { f.fans.resetAuto(); }, false);
    f.helper->manual[0] = false;
    f.helper->manual[1] = false;

    // Each by its own window: the first write's has ended, the second's not yet.
    f.writeThatGoesUnseen(0);
    f.clock->advance(30s);
    f.writeThatGoesUnseen(1);
    f.clock->advance(kWindow - 30s);
    f.step(
        "the first write's window ran out, every fan automatic", [&] { f.fans.readFans(); }, true);
    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    f.helper->manual[1] = true;
    f.step(
        "the write taking fan 1 lands", [&] { f.fans.readFans(); }, true);
    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, true);
    f.helper->manual[1] = false;
    f.helper->manual[0] = true;
    f.step(
        "another program takes fan 0: no write of it is left", [&] { f.fans.readFans(); }, false);
    f.clock->advance(30s);
    f.step(
        "the second write's last look", [&] { f.fans.readFans(); }, true);
    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, false);
}

// The local side handed the fans back when the helper did not answer: the helper still counts them
// as its client's until it is told, and the next read tells it first.
TEST(XPCFanControllerUnseenWrite, AHandBackMadeElsewhereIsToldToTheHelperBeforeTheNextRead) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.fans.handBackMadeElsewhere();
    EXPECT_TRUE(f.fans.requestMayStillLand());

    // A helper that does not answer the hand-back fails the read as the hand-back did.
    f.helper->holdResets = true;
    f.helper->clearRequests();
    EXPECT_EQ(failureText([&] { f.fans.readFans(); }),
              "Fan helper request timed out during resetFanControl");
    EXPECT_EQ(f.helper->requests(), std::vector<std::string>{"reset"});
    f.helper->holdResets = false;
    f.helper->answerKept(true, std::nullopt);
    f.awaitSettled();

    f.fans.handBackMadeElsewhere();
    f.helper->clearRequests();
    EXPECT_EQ(failureText([&] { f.fans.readFans(); }), "");
    EXPECT_EQ(f.helper->requests(), (std::vector<std::string>{"reset", "readFans"}));
    EXPECT_FALSE(f.fans.requestMayStillLand());
    // The reader learns of the hand-back as of a late one: it came after every earlier request,
    // a late write's included, and leaves the reader nothing to hand back.
    EXPECT_EQ(f.fans.takeLateReplies().effect, LateFanReplies::Effect::handedBack);
    f.helper->clearRequests();
    EXPECT_EQ(failureText([&] { f.fans.readFans(); }), "");
    EXPECT_EQ(f.helper->requests(), std::vector<std::string>{"readFans"});

    // A write that takes the fans again makes the hand-back out of date.
    f.fans.handBackMadeElsewhere();
    EXPECT_EQ(failureText([&] { f.fans.setManualMode(0, true); }), "");
    EXPECT_FALSE(f.fans.requestMayStillLand());
    f.helper->clearRequests();
    EXPECT_EQ(failureText([&] { f.fans.readFans(); }), "");
    EXPECT_EQ(f.helper->requests(), std::vector<std::string>{"readFans"});

    // Told at most within the window.
    f.fans.handBackMadeElsewhere();
    f.clock->advance(kWindow);
    EXPECT_FALSE(f.fans.requestMayStillLand());
    f.helper->clearRequests();
    EXPECT_EQ(failureText([&] { f.fans.readFans(); }), "");
    EXPECT_EQ(f.helper->requests(), std::vector<std::string>{"readFans"});
}

// The control loop's own rule while the system is to hold the fans, on the real client: each read
// is judged by FanAuthority with the client's word on whether a request of Ordax's may still land,
// and a hand-back it owes is made at once and answered. The machine puts every fan back to
// automatic when it carries a hand-back out.
struct SystemHolds {
    Fixture& f;
    FanAuthority authority;
    int handBacks = 0;

    explicit SystemHolds(Fixture& fixture) : f(fixture) { f.helper->resetsFans = true; }

    // One read; whether it owed a hand-back, which was then made.
    bool read(const char* what) {
        SCOPED_TRACE(what);
        std::vector<FanLimits> fans;
        EXPECT_EQ(failureText([&] { fans = f.fans.readFans(); }), "");
        authority.fansRead(fans, false, f.fans.requestMayStillLand());
        if (!authority.handBackOwed()) {
            return false;
        }
        EXPECT_EQ(failureText([&] { f.fans.resetAuto(); }), "");
        authority.handBackAnswered();
        ++handBacks;
        return true;
    }
};

// Ordax's write of fan 0 went unseen and the hand-back after it was answered. Another program's
// take of a fan and the write's own landing may then come in either order: the first is handed
// back at once, the second at the last look, and by the end of the window every fan is automatic.
TEST(XPCFanControllerUnseenWrite, ALandingAndAnotherProgramsTakeAreHandedBackInEitherOrder) {
    for (const bool landsFirst : {false, true}) {
        SCOPED_TRACE(landsFirst ? "the write lands first" : "another program takes fan 0 first");
        Fixture f;
        ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
        f.writeThatGoesUnseen(0);
        SystemHolds loop(f);
        f.step(
            "handed back", [&] { f.fans.resetAuto(); }, true);
        EXPECT_FALSE(loop.read("every fan automatic"));

        f.clock->advance(3s);
        f.helper->manual[0] = true;
        EXPECT_TRUE(loop.read(landsFirst ? "the write lands" : "another program takes fan 0"));
        EXPECT_FALSE(f.helper->manual[0]);
        EXPECT_TRUE(f.fans.requestMayStillLand());

        f.clock->advance(7s);
        f.helper->manual[0] = true;
        EXPECT_FALSE(loop.read(landsFirst ? "another program takes fan 0" : "the write lands"));
        EXPECT_TRUE(f.helper->manual[0]);

        f.clock->advance(kWindow - 10s);
        EXPECT_TRUE(loop.read("the window has ended: the last look"));
        EXPECT_FALSE(f.helper->manual[0]) << "nobody holds the fan Ordax's write took";
        EXPECT_FALSE(f.fans.requestMayStillLand()) << "the write is over";

        f.clock->advance(2s);
        f.helper->manual[0] = true;
        EXPECT_FALSE(loop.read("the other program takes fan 0 again"));
        EXPECT_TRUE(f.helper->manual[0]);
        EXPECT_EQ(loop.handBacks, 2);
    }
}

// Another program keeps fan 1 manual, setting it again whenever it finds it automatic, through the
// window of Ordax's write of fan 0 in doubt: a reading without fan 0 manual is no landing and costs
// it nothing, the write's landing in the middle of it is handed back, and the last look once the
// window has ended resets it once more. Twice in all.
TEST(XPCFanControllerUnseenWrite, AFanAnotherProgramKeepsIsResetAtMostTwiceForAWriteInDoubt) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.writeThatGoesUnseen(0);
    SystemHolds loop(f);
    f.step(
        "handed back", [&] { f.fans.resetAuto(); }, true);

    std::vector<double> handedBackAt;
    int reads = 0;
    for (Seconds t{0.0}; t < kWindow + Seconds(10.0); t += Seconds(2.0), f.clock->advance(2s)) {
        f.helper->manual[1] = true;
        const bool lands = t == Seconds(40.0);
        if (lands) {
            f.helper->manual[0] = true;
        }
        ++reads;
        if (loop.read(lands ? "the write lands" : "fan 1 manual")) {
            handedBackAt.push_back(t.count());
        }
    }
    EXPECT_EQ(handedBackAt, (std::vector<double>{40.0, 60.0})) << "over " << reads << " reads";
    EXPECT_FALSE(f.helper->manual[0]);
}

// The lost landing: Ordax's write of fan 0 goes unseen and nobody watches it, and the user's
// hand-back is answered. Another program then takes fans in one of the ways fan programs do, until
// nothing it does is handed back any more, and lets go; the write lands inside its window. By the
// end of the window every fan is automatic, and the other program was reset twice for the write.
TEST(XPCFanControllerUnseenWrite, ALandingAfterAnotherProgramLetGoIsHandedBackByTheWindowsEnd) {
    struct Unseen {
        const char* how;
        std::function<void(Fixture&)> write;
        // Whether the client has the write's early reset: a helper that watched the write and was
        // lost may have made it already, and leaves the client only the last look.
        bool earlyReset;
    };
    const std::vector<Unseen> unseen{
        {"the link gives up, and the helper that watched it is lost",
         [](Fixture& f) {
             f.writeThatTimesOut(0);
             f.helper->answerKept(false, unansweredWriteText());
             f.awaitSettled();
             f.fans.takeLateReplies();
             f.server.dropConnections();
             const auto deadline = std::chrono::steady_clock::now() + 20s;
             while (!f.fans.requestMayStillLand() && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(2ms);
             }
         },
         false},
        {"the helper is killed inside it", [](Fixture& f) { f.writeThatGoesUnseen(0); }, true},
    };
    struct Take {
        std::vector<int> manual;
        bool handedBack;
    };
    struct Program {
        const char* how;
        std::vector<Take> takes;
    };
    const std::vector<Program> programs{
        {"takes both fans at once", {{{0, 1}, true}, {{0, 1}, false}}},
        {"takes fan 0 twice", {{{0}, true}, {{0}, false}}},
        {"takes fan 1, then fan 0", {{{1}, false}, {{0, 1}, true}, {{1}, false}}},
    };
    for (const Unseen& u : unseen) {
        for (const Program& program : programs) {
            SCOPED_TRACE(std::string(u.how) + "; another program " + program.how);
            Fixture f;
            ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
            u.write(f);
            ASSERT_TRUE(f.fans.requestMayStillLand());
            SystemHolds loop(f);
            f.step(
                "the user's hand-back", [&] { f.fans.resetAuto(); }, true);
            for (const Take& take : program.takes) {
                f.clock->advance(2s);
                for (int fan : take.manual) {
                    f.helper->manual[static_cast<std::size_t>(fan)] = true;
                }
                EXPECT_EQ(loop.read("another program takes"), take.handedBack && u.earlyReset);
            }
            f.clock->advance(2s);
            f.helper->manual[0] = false;
            f.helper->manual[1] = false;
            EXPECT_FALSE(loop.read("the other program lets go"));

            f.clock->advance(30s);
            f.helper->manual[0] = true;
            loop.read("the write lands");
            f.clock->advance(kWindow - 30s);
            loop.read("the window has ended");
            EXPECT_FALSE(f.helper->manual[0]) << "the landing is left manual";
            EXPECT_FALSE(f.helper->manual[1]);
            EXPECT_EQ(loop.handBacks, u.earlyReset ? 2 : 1);
            EXPECT_FALSE(f.fans.requestMayStillLand());
        }
    }
}

// While the helper that answered a write as left unanswered is reached on the connection in use,
// it resets a fan the write's landing may have set itself: the client hands nothing back for the
// write, and a reading of its fan manual then spends the reset the helper makes. Once that helper
// is lost, the client has only the write's last look left, not the takes it read meanwhile.
TEST(XPCFanControllerUnseenWrite, TakesReadWhileTheHelperWatchedAreNotHandedBackOnceItIsLost) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.writeThatTimesOut(0);
    f.helper->answerKept(false, unansweredWriteText());
    f.awaitSettled();
    f.fans.takeLateReplies();
    SystemHolds loop(f);
    f.step(
        "the user's hand-back", [&] { f.fans.resetAuto(); }, false);

    // Another program keeps fan 0, taking it again whenever it finds it automatic.
    std::vector<double> handedBackAt;
    const auto keptRead = [&](double t, const char* what) {
        f.helper->manual[0] = true;
        if (loop.read(what)) {
            handedBackAt.push_back(t);
        }
    };
    double t = 0;
    for (; t < 20; t += 2, f.clock->advance(2s)) {
        keptRead(t, "watched by the helper");
    }
    f.server.dropConnections();
    for (; t < kWindow.count() + 10; t += 2, f.clock->advance(2s)) {
        keptRead(t, "the helper that watched it is lost");
    }
    EXPECT_EQ(handedBackAt, std::vector<double>{kWindow.count()});
    EXPECT_FALSE(f.fans.requestMayStillLand());
}

// A helper that answered that the machine left a write unanswered watches it on that connection
// only: once the connection is lost, the next helper reached knows nothing of it.
TEST(XPCFanControllerUnseenWrite, AWriteTheLostHelperWatchedIsNotWatchedByTheNextConnection) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.writeThatTimesOut(0);
    f.helper->answerKept(false, unansweredWriteText());
    f.awaitSettled();
    f.fans.takeLateReplies();
    ASSERT_FALSE(f.fans.requestMayStillLand()) << "the helper that answered watches it";

    // The client learns of the loss from the connection itself, before it asks anything more.
    f.server.dropConnections();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!f.fans.requestMayStillLand() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(f.fans.requestMayStillLand());
    f.step(
        "a read on a fresh connection", [&] { f.fans.readFans(); }, true);
}

// A helper that answers the tell of a hand-back made elsewhere, even with a refusal, has heard of
// it: its own retries take over, and the next read does not tell it again.
TEST(XPCFanControllerUnseenWrite, AHandBackMadeElsewhereThatTheHelperRefusedIsTold) {
    Fixture f;
    ASSERT_EQ(failureText([&] { f.fans.readFans(); }), "");
    f.fans.handBackMadeElsewhere();
    f.helper->refuseResets = true;
    f.helper->clearRequests();
    f.step(
        "the read tells it first", [&] { f.fans.readFans(); }, false);
    EXPECT_EQ(f.helper->requests(), (std::vector<std::string>{"reset", "readFans"}));
    f.helper->clearRequests();
    f.step(
        "the next read", [&] { f.fans.readFans(); }, false);
    EXPECT_EQ(f.helper->requests(), std::vector<std::string>{"readFans"});
}

}  // namespace
}  // namespace ordax
