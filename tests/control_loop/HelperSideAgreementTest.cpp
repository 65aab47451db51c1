// The simulated helper side that the fault simulation runs on models the
// client's handling of the helper (owed replies, drops, readiness checks on a
// new connection) on a manual clock, since the real client runs on real
// threads and the steady clock. Here one table of scenarios runs against the
// model and against the real client twice:
//  - over an in-memory helper that stalls inside a fan access as the real one
//    does (one access at a time, the stalled one and all queued behind it
//    carried out, in order, when it runs again; ping and version need no
//    turn): every step is carried out at once, on the test's thread;
//  - over real connections to the real helper service in this process, whose
//    SMC holds an access inside the machine until released: drops close their
//    connections, each connection's end hands the fans back, and a reply on a
//    closed connection is never heard.
// They must agree on how each call ends, on what landed on the fans and in
// which order, on what the client says came late, and after every step on
// whether a request of the client's may still reach the fans; the in-memory
// run on what the helper received too.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/SimulatedHelperSide.hpp"
#include "control_loop/StallingSMC.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::StallIn;

constexpr double kReplyTimeOut = 0.2;
constexpr double kLongestOwedReply = 1.0;
// Over real connections every time scales by this much: a request that is not held answers within
// its time-out on a crowded machine too.
constexpr double kConnectionsScale = 5.0;
// Where what is awaited comes at once unless the client is broken.
constexpr auto kPatience = 60s;

// The helper as the real one serves a single connection, in memory: fan
// accesses one at a time, each of which may stall until released.
class StallingHelper final : public FanControlXPCProtocol {
  public:
    void ping(BoolReply reply) override {
        received.emplace_back("ping");
        reply(true);
    }
    void version(TextReply reply) override {
        received.emplace_back("version");
        reply("0.3.0");
    }
    void readFans(FansReply reply) override {
        received.emplace_back("readFans");
        access(StallIn::read, [reply] {
            platform::xpc::Array fans;
            for (std::int64_t id = 0; id < 2; ++id) {
                fans.emplace_back(platform::xpc::ObjectPtr(
                    std::make_shared<FanReadingDTO>(FanLimits{id, 1200, 6000, 2000, 2000, false})));
            }
            reply(std::move(fans), std::nullopt);
        });
    }
    void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) override {
        received.emplace_back("setFanMode");
        access(StallIn::write, [this, fanID, enabled, reply] {
            write("fan " + std::to_string(fanID) + (enabled ? " manual" : " automatic"), reply);
        });
    }
    void setFanTargetRPM(std::int64_t fanID, double, WriteReply reply) override {
        received.emplace_back("setFanTargetRPM");
        access(StallIn::write,
               [this, fanID, reply] { write("fan " + std::to_string(fanID) + " target", reply); });
    }
    void resetFanControl(WriteReply reply) override {
        received.emplace_back("resetFanControl");
        access(StallIn::reset, [this, reply] {
            landed.emplace_back("reset");
            reply(true, std::nullopt);
        });
    }

    void stallNext(StallIn in) { armed_ = in; }
    void release() {
        if (!stalled_) {
            return;
        }
        auto run = std::move(stalled_);
        stalled_ = nullptr;
        run();
        while (!stalled_ && !queued_.empty()) {
            auto next = std::move(queued_.front());
            queued_.pop_front();
            next();
        }
    }

    bool refusesWrites = false;
    std::vector<std::string> received;
    std::vector<std::string> landed;

  private:
    void write(const std::string& what, const WriteReply& reply) {
        if (refusesWrites) {
            reply(false, std::string("SMC write refused"));
            return;
        }
        landed.push_back(what);
        reply(true, std::nullopt);
    }
    void access(StallIn kind, std::function<void()> run) {
        if (stalled_) {
            queued_.push_back(std::move(run));
            return;
        }
        if (armed_ && (*armed_ == kind || *armed_ == StallIn::anyAccess)) {
            armed_.reset();
            stalled_ = std::move(run);
            return;
        }
        run();
    }

    std::optional<StallIn> armed_;
    std::function<void()> stalled_;
    std::deque<std::function<void()>> queued_;
};

enum class Act {
    read,
    manual0,
    manual1,
    target0,
    reset,
    stallNext,
    release,
    pause,
    refuseWrites,
    acceptWrites
};

struct Step {
    Act act;
    // For stallNext: where; for pause: how long.
    StallIn in = StallIn::anyAccess;
    double seconds = 0;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    // What both must show: what the helper received, and what landed, in order.
    const char* received;
    const char* landed;
    // After each step, and once more after the late replies are taken: whether
    // a request may still land ("+") or not ("-").
    const char* mayLand;
};

// What a scenario left: how each call ended, what the helper received, what
// landed, and what the client says came late.
struct Record {
    std::vector<std::string> outcomes;
    std::vector<std::string> received;
    std::vector<std::string> landed;
    std::string late;
    std::string mayLand;
};

template <class Fans>
void noteMayLand(Fans& fans, Record& record) {
    record.mayLand += fans.requestMayStillLand() ? '+' : '-';
}

std::string describe(const LateFanReplies& late) {
    const char* effect = late.effect == LateFanReplies::Effect::fanTaken     ? "a fan taken"
                         : late.effect == LateFanReplies::Effect::handedBack ? "handed back"
                                                                             : "nothing";
    return std::string(late.arrived ? "late replies came, " : "no late reply, ") + effect;
}

template <class Fans>
std::string outcomeOf(Fans& fans, Act act) {
    try {
        switch (act) {
            case Act::read:
                fans.readFans();
                break;
            case Act::manual0:
                fans.setManualMode(0, true);
                break;
            case Act::manual1:
                fans.setManualMode(1, true);
                break;
            case Act::target0:
                fans.setTargetRPM(0, 4000);
                break;
            case Act::reset:
                fans.resetAuto();
                break;
            default:
                return "";
        }
        return "ok";
    } catch (const std::exception& error) {
        return error.what();
    }
}

bool isCall(Act act) {
    return act == Act::read || act == Act::manual0 || act == Act::manual1 || act == Act::target0 ||
           act == Act::reset;
}

// What a run does for the steps that are not calls.
struct HelperHand {
    std::function<void(StallIn)> stallNext;
    std::function<void()> release;
    std::function<void(double seconds)> pause;
    std::function<void(bool refuse)> refuseWrites;
};

// The steps in order, whether a request may still land after each, and what came late.
template <class Fans>
Record runSteps(Fans& fans, const Scenario& scenario, const HelperHand& hand) {
    Record record;
    for (const Step& step : scenario.steps) {
        if (isCall(step.act)) {
            record.outcomes.push_back(outcomeOf(fans, step.act));
        } else if (step.act == Act::stallNext) {
            hand.stallNext(step.in);
        } else if (step.act == Act::release) {
            hand.release();
        } else if (step.act == Act::pause) {
            hand.pause(step.seconds);
        } else {
            hand.refuseWrites(step.act == Act::refuseWrites);
        }
        noteMayLand(fans, record);
    }
    record.late = describe(fans.takeLateReplies());
    noteMayLand(fans, record);
    return record;
}

Record runOnTheRealClient(const Scenario& scenario) {
    auto helper = std::make_shared<StallingHelper>();
    XPCFanController::Options options;
    options.requestTimeout = std::chrono::duration<double>(kReplyTimeOut);
    options.longestOwedReply = std::chrono::duration<double>(kLongestOwedReply);
    XPCFanController fans("unused", helper, options);
    Record record = runSteps(
        fans, scenario,
        {[&](StallIn in) { helper->stallNext(in); }, [&] { helper->release(); },
         // Only ever longer than the limit it passes: what follows does not depend on speed.
         [](double seconds) {
             std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
         },
         [&](bool refuse) { helper->refusesWrites = refuse; }});
    record.received = helper->received;
    record.landed = helper->landed;
    return record;
}

Record runOnTheModel(const Scenario& scenario, double scale = 1.0) {
    test::SimulatedFans machine;
    auto clock = std::make_shared<ManualClock>();
    test::SimulatedHelperSide::Options options;
    options.replyTimeOut = kReplyTimeOut * scale;
    options.longestOwedReply = kLongestOwedReply * scale;
    test::SimulatedHelperSide fans(machine, clock, options);
    Record record = runSteps(
        fans, scenario,
        {[&](StallIn in) { fans.stallNextUntilReleased(in); }, [&] { fans.release(); },
         [&](double seconds) { fans.advance(seconds * scale); },
         [&](bool refuse) {
             fans.setFault(refuse ? test::HelperFault::refusesWrites : test::HelperFault::none,
                           test::ResetFault::none);
         }});
    record.received = fans.received;
    // The helper's own hand-backs, as it starts and when a connection ends, are the helper's,
    // not the client's: the in-memory helper has no start and no connections to end.
    for (const std::string& what : fans.helper().landed) {
        if (what.find("connectionEnded") == std::string::npos &&
            what.find("start-up") == std::string::npos) {
            record.landed.push_back(what);
        }
    }
    return record;
}

Record runOverConnections(const Scenario& scenario) {
    test::TemporaryDirectory folder;
    const auto directory = platform::xpc::ServiceDirectory::at(folder.path());
    auto smc = std::make_shared<test::StallingSMC>();
    HelperService::Options helperOptions;
    helperOptions.directory = directory;
    helperOptions.runWatchdog = false;
    helperOptions.smc = smc;
    auto helper = HelperService::create(helperOptions);
    helper->resumeListener();

    XPCFanController::Options options;
    options.requestTimeout = std::chrono::duration<double>(kReplyTimeOut * kConnectionsScale);
    options.longestOwedReply = std::chrono::duration<double>(kLongestOwedReply * kConnectionsScale);
    options.directory = directory;
    XPCFanController fans(std::string(kFanControlHelperServiceName), nullptr, options);
    Record record =
        runSteps(fans, scenario,
                 {[&](StallIn in) { smc->stallNext(in); },
                  [&] {
                      smc->release();
                      // The held access and all behind it go through, and the owed reply comes back
                      // over the socket: the next step starts once it is in, as it does in memory.
                      const auto giveUp = std::chrono::steady_clock::now() + kPatience;
                      while (fans.replyOwed() && std::chrono::steady_clock::now() < giveUp) {
                          std::this_thread::sleep_for(5ms);
                      }
                  },
                  [](double seconds) {
                      std::this_thread::sleep_for(
                          std::chrono::duration<double>(seconds * kConnectionsScale));
                  },
                  [&](bool refuse) { smc->refuseTakingFans(refuse); }});
    record.landed = smc->takingWrites();
    smc->release();
    helper->stop();
    return record;
}

std::vector<std::string> itemsOf(const std::string& joinedItems) {
    std::vector<std::string> items;
    for (std::size_t from = 0; from < joinedItems.size();) {
        const std::size_t end = std::min(joinedItems.find(" | ", from), joinedItems.size());
        items.push_back(joinedItems.substr(from, end - from));
        from = end + 3;
    }
    return items;
}

// What of a record took fans: the helper's own hand-backs over real connections come when each
// connection's end is served, which no step waits for.
std::vector<std::string> takingWrites(const std::vector<std::string>& landed) {
    std::vector<std::string> taking;
    for (const std::string& what : landed) {
        if (what.rfind("fan ", 0) == 0 && (what.find(" manual") != std::string::npos ||
                                           what.find(" target") != std::string::npos)) {
            taking.push_back(what.substr(0, what.find(" (")));
        }
    }
    return taking;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : " | ") + item;
    }
    return out;
}

const Scenario kScenarios[] = {
    {"a write stalled inside the helper times out and lands when the helper runs again",
     {{Act::stallNext, StallIn::write}, {Act::manual0}, {Act::release}, {Act::read}},
     "ping | version | setFanMode | readFans",
     "fan 0 manual",
     "-+++-"},
    {"calls after a time-out fail as it did, waiting or at once, until its reply comes",
     {{Act::stallNext, StallIn::write},
      {Act::manual0},
      {Act::reset},
      {Act::pause, StallIn::anyAccess, kReplyTimeOut * 2},
      {Act::reset},
      {Act::release},
      {Act::reset}},
     "ping | version | setFanMode | resetFanControl",
     "fan 0 manual | reset",
     "-++++++-"},
    {"a hand-back stalled inside the helper lands late, and the calls after it go through",
     {{Act::read},
      {Act::stallNext, StallIn::reset},
      {Act::reset},
      {Act::release},
      {Act::manual0},
      {Act::target0}},
     "ping | version | readFans | resetFanControl | setFanMode | setFanTargetRPM",
     "reset | fan 0 manual | fan 0 target",
     "--+----"},
    {"a read stalled inside the helper holds back the write that follows it",
     {{Act::stallNext, StallIn::read},
      {Act::read},
      {Act::pause, StallIn::anyAccess, kReplyTimeOut * 2},
      {Act::target0},
      {Act::release},
      {Act::target0}},
     "ping | version | readFans | setFanTargetRPM",
     "fan 0 target",
     "-+++---"},
    {"an owed reply older than the longest wait: the call goes out on a checked new "
     "connection and queues behind the stalled write",
     {{Act::stallNext, StallIn::write},
      {Act::manual0},
      {Act::pause, StallIn::anyAccess, kLongestOwedReply * 1.2},
      {Act::manual1},
      {Act::release},
      {Act::read}},
     "ping | version | setFanMode | ping | version | setFanMode | readFans",
     "fan 0 manual | fan 1 manual",
     "-+++++-"},
    {"a failure the helper reports drops the connection: the next call checks a new one",
     {{Act::read}, {Act::refuseWrites}, {Act::manual0}, {Act::acceptWrites}, {Act::manual0}},
     "ping | version | readFans | setFanMode | ping | version | setFanMode",
     "fan 0 manual",
     "------"},
};

// Only over real connections: a connection dropped with a reply owed is closed, so what it still
// carries out is never heard; in memory there is no connection to close.
const Scenario kDroppedConnectionScenarios[] = {
    {"a hand-back owed on a connection dropped after the longest wait is never heard; the read "
     "queued behind it on the new connection comes late",
     {{Act::stallNext, StallIn::reset},
      {Act::reset},
      {Act::pause, StallIn::anyAccess, kLongestOwedReply * 1.2},
      {Act::read},
      {Act::release}},
     "",
     "",
     "-+++--"},
    {"a write owed on a dropped connection lands unheard: no fan counts as taken",
     {{Act::stallNext, StallIn::write},
      {Act::manual0},
      {Act::pause, StallIn::anyAccess, kLongestOwedReply * 1.2},
      {Act::read},
      {Act::release}},
     "",
     "fan 0 manual",
     "-+++--"},
};

TEST(HelperSideAgreement, TheModelAndTheRealClientAgreeOnEveryScenario) {
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        const Record real = runOnTheRealClient(scenario);
        const Record model = runOnTheModel(scenario);
        EXPECT_EQ(joined(model.outcomes), joined(real.outcomes));
        EXPECT_EQ(joined(model.received), joined(real.received));
        EXPECT_EQ(joined(model.landed), joined(real.landed));
        EXPECT_EQ(model.late, real.late);
        EXPECT_EQ(model.mayLand, real.mayLand);
        EXPECT_EQ(real.mayLand, scenario.mayLand);
        EXPECT_EQ(joined(real.received), scenario.received);
        EXPECT_EQ(joined(real.landed), scenario.landed);
    }
}

// The same table, and the drops only real connections have, over real connections to the real
// helper service.
TEST(HelperSideAgreement, TheModelAndTheRealClientAgreeOverRealConnections) {
    std::vector<Scenario> scenarios(std::begin(kScenarios), std::end(kScenarios));
    scenarios.insert(scenarios.end(), std::begin(kDroppedConnectionScenarios),
                     std::end(kDroppedConnectionScenarios));
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const Record real = runOverConnections(scenario);
        const Record model = runOnTheModel(scenario, kConnectionsScale);
        EXPECT_EQ(joined(model.outcomes), joined(real.outcomes));
        EXPECT_EQ(joined(takingWrites(model.landed)), joined(real.landed));
        EXPECT_EQ(joined(real.landed), joined(takingWrites(itemsOf(scenario.landed))));
        EXPECT_EQ(model.late, real.late);
        EXPECT_EQ(model.mayLand, real.mayLand);
        EXPECT_EQ(real.mayLand, scenario.mayLand);
    }
}

}  // namespace
}  // namespace ordax
