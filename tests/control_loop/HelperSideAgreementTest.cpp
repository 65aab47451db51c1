// The simulated helper side that the fault simulation runs on models the
// client's handling of the helper (owed replies, drops, readiness checks on a
// new connection, writes in doubt and hand-backs the helper was not told of)
// on a manual clock, since the real client runs on real threads and the steady
// clock. Here one table of scenarios runs against the model and against the
// real client twice:
//  - over an in-memory helper that stalls inside a fan access as the real one
//    does (one access at a time, the stalled one and all queued behind it
//    carried out, in order, when it runs again; ping and version need no
//    turn), whose link may give up on a write the machine carries out later:
//    every step is carried out at once, on the test's thread;
//  - over real connections to the real helper service in this process, whose
//    SMC holds an access inside the machine until released: drops close their
//    connections, each connection's end hands the fans back, a reply on a
//    closed connection is never heard, and the helper's side of a connection
//    can be cut.
// The late-write window is measured on a manual clock the real client is
// given, moved on with every pause; a step passes the window on it alone.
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
#include "control_loop/SimulatedSMC.hpp"
#include "fan_control_client/XPCFanController.hpp"
#include "fan_control_helper/HelperService.hpp"
#include "fan_control_protocol/FanReadingDTO.hpp"
#include "platform/iokit/IOKit.hpp"
#include "support/TemporaryDirectory.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {
namespace {

using namespace std::chrono_literals;
using test::StallIn;

constexpr double kReplyTimeOut = 0.2;
constexpr double kLongestOwedReply = 1.0;
// Past the late-write window (the real client's, 60 s), on its clock alone.
constexpr double kPastTheWindow = 72.0;
// Over real connections every time scales by this much: a request that is not held answers within
// its time-out on a crowded machine too.
constexpr double kConnectionsScale = 5.0;
// Where what is awaited comes at once unless the client is broken.
constexpr auto kPatience = 60s;

// The helper as the real one serves a single connection, in memory: fan
// accesses one at a time, each of which may stall until released; the link
// may give up on a write (the real link's failure), the machine keeping it
// until it is carried out. The machine has the forced-mode mask, as the
// simulated one does: a fan's mode is written as the mask.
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
        access(StallIn::read, [this, reply](bool) {
            platform::xpc::Array fans;
            for (std::int64_t id = 0; id < 2; ++id) {
                fans.emplace_back(platform::xpc::ObjectPtr(std::make_shared<FanReadingDTO>(
                    FanLimits{id, 1200, 6000, 2000, 2000, manual_[static_cast<std::size_t>(id)]})));
            }
            reply(std::move(fans), std::nullopt);
        });
    }
    void setFanMode(std::int64_t fanID, bool enabled, WriteReply reply) override {
        received.emplace_back("setFanMode");
        access(StallIn::write, [this, fanID, enabled, reply](bool givesUp) {
            write(fanID, enabled, "FS! ", reply, givesUp || (enabled && writesGiveUp));
        });
    }
    void setFanTargetRPM(std::int64_t fanID, double, WriteReply reply) override {
        received.emplace_back("setFanTargetRPM");
        access(StallIn::write, [this, fanID, reply](bool givesUp) {
            write(fanID, std::nullopt, "F" + std::to_string(fanID) + "Tg", reply,
                  givesUp || writesGiveUp);
        });
    }
    void resetFanControl(WriteReply reply) override {
        received.emplace_back("resetFanControl");
        access(StallIn::reset, [this, reply](bool) {
            if (refusesResets) {
                reply(false, std::string("SMC reset refused"));
                return;
            }
            manual_ = {false, false};
            landed.emplace_back("reset");
            reply(true, std::nullopt);
        });
    }

    void stallNext(StallIn in, bool givesUp = false) {
        armed_ = in;
        armedGivesUp_ = givesUp;
    }
    void release() {
        if (!stalled_) {
            return;
        }
        auto run = std::move(stalled_);
        stalled_ = nullptr;
        run(std::exchange(stalledGivesUp_, false));
        while (!stalled_ && !queued_.empty()) {
            auto next = std::move(queued_.front());
            queued_.pop_front();
            next(false);
        }
    }
    // The machine carries out the oldest write the link gave up on.
    void carryOutKept() {
        if (kept_.empty()) {
            return;
        }
        auto write = std::move(kept_.front());
        kept_.pop_front();
        write();
    }

    bool refusesWrites = false;
    bool refusesResets = false;
    // The link gives up at once on every write that takes a fan.
    bool writesGiveUp = false;
    std::vector<std::string> received;
    std::vector<std::string> landed;

  private:
    // `manual`: what a mode write sets; none for a target.
    void write(std::int64_t fanID, std::optional<bool> manual, const std::string& key,
               const WriteReply& reply, bool givesUp) {
        const bool takes = manual.value_or(true);
        if (refusesWrites && takes) {
            reply(false, std::string("SMC write refused"));
            return;
        }
        const std::string what = "fan " + std::to_string(fanID) +
                                 (manual ? (*manual ? " manual" : " automatic") : " target");
        auto carryOut = [this, fanID, manual, what] {
            if (manual) {
                manual_[static_cast<std::size_t>(fanID)] = *manual;
            }
            landed.push_back(what);
        };
        if (givesUp) {
            kept_.push_back(carryOut);
            reply(false, std::string(SMCBridgeError::kernelFailure("write(" + key + ")",
                                                                   platform::kIOReturnNotResponding)
                                         .what()));
            return;
        }
        carryOut();
        reply(true, std::nullopt);
    }
    void access(StallIn kind, std::function<void(bool givesUp)> run) {
        if (stalled_) {
            queued_.push_back(std::move(run));
            return;
        }
        if (armed_ && (*armed_ == kind || *armed_ == StallIn::anyAccess)) {
            armed_.reset();
            stalled_ = std::move(run);
            stalledGivesUp_ = std::exchange(armedGivesUp_, false);
            return;
        }
        run(false);
    }

    std::optional<StallIn> armed_;
    bool armedGivesUp_ = false;
    std::function<void(bool)> stalled_;
    bool stalledGivesUp_ = false;
    std::deque<std::function<void(bool)>> queued_;
    std::deque<std::function<void()>> kept_;
    std::vector<bool> manual_{false, false};
};

enum class Act {
    read,
    manual0,
    manual1,
    target0,
    reset,
    // Another side handed the fans back in the helper's place.
    handBackElsewhere,
    stallNext,
    // The next write is held, and then the link gives up on it: release() ends it so.
    stallNextGivingUp,
    release,
    pause,
    // Only the late-write window's clock moves on, past the window.
    passWindow,
    refuseWrites,
    acceptWrites,
    // The link gives up at once on every write that takes a fan.
    writesGiveUp,
    writesAnswered,
    refuseResets,
    acceptResets,
    // The machine carries out the oldest write the link gave up on.
    carryOutKept,
    // Over real connections: the next write that takes a fan is carried out, and the helper's
    // side of its connection cut before it answers.
    cutAfterNextWrite,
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

// What a run does for the steps that are not calls.
struct HelperHand {
    std::function<void(StallIn, bool givesUp)> stallNext;
    std::function<void()> release;
    std::function<void(double seconds)> pause;
    std::function<void()> passWindow;
    std::function<void(bool refuse)> refuseWrites;
    std::function<void(bool giveUp)> writesGiveUp;
    std::function<void(bool refuse)> refuseResets;
    std::function<void()> carryOutKept;
    std::function<void()> cutAfterNextWrite;
};

// The steps in order, whether a request may still land after each, and what came late.
template <class Fans>
Record runSteps(Fans& fans, const Scenario& scenario, const HelperHand& hand) {
    Record record;
    for (const Step& step : scenario.steps) {
        switch (step.act) {
            case Act::handBackElsewhere:
                fans.handBackMadeElsewhere();
                break;
            case Act::stallNext:
            case Act::stallNextGivingUp:
                hand.stallNext(step.in, step.act == Act::stallNextGivingUp);
                break;
            case Act::release:
                hand.release();
                break;
            case Act::pause:
                hand.pause(step.seconds);
                break;
            case Act::passWindow:
                hand.passWindow();
                break;
            case Act::refuseWrites:
            case Act::acceptWrites:
                hand.refuseWrites(step.act == Act::refuseWrites);
                break;
            case Act::writesGiveUp:
            case Act::writesAnswered:
                hand.writesGiveUp(step.act == Act::writesGiveUp);
                break;
            case Act::refuseResets:
            case Act::acceptResets:
                hand.refuseResets(step.act == Act::refuseResets);
                break;
            case Act::carryOutKept:
                hand.carryOutKept();
                break;
            case Act::cutAfterNextWrite:
                hand.cutAfterNextWrite();
                break;
            default:
                record.outcomes.push_back(outcomeOf(fans, step.act));
                break;
        }
        noteMayLand(fans, record);
    }
    record.late = describe(fans.takeLateReplies());
    noteMayLand(fans, record);
    return record;
}

// A pause: real time for the replies' waits, and the same on the late-write window's clock.
void pauseFor(double seconds, ManualClock& clock) {
    // Only ever longer than the limit it passes: what follows does not depend on speed.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    clock.advance(Seconds(seconds));
}

Record runOnTheRealClient(const Scenario& scenario) {
    auto helper = std::make_shared<StallingHelper>();
    auto clock = std::make_shared<ManualClock>();
    XPCFanController::Options options;
    options.requestTimeout = std::chrono::duration<double>(kReplyTimeOut);
    options.longestOwedReply = std::chrono::duration<double>(kLongestOwedReply);
    options.clock = clock;
    XPCFanController fans("unused", helper, options);
    Record record =
        runSteps(fans, scenario,
                 {[&](StallIn in, bool givesUp) { helper->stallNext(in, givesUp); },
                  [&] { helper->release(); }, [&](double seconds) { pauseFor(seconds, *clock); },
                  [&] { clock->advance(Seconds(kPastTheWindow)); },
                  [&](bool refuse) { helper->refusesWrites = refuse; },
                  [&](bool giveUp) { helper->writesGiveUp = giveUp; },
                  [&](bool refuse) { helper->refusesResets = refuse; },
                  [&] { helper->carryOutKept(); }, [] { FAIL() << "a cut needs a connection"; }});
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
    test::HelperFault writes = test::HelperFault::none;
    test::ResetFault resets = test::ResetFault::none;
    Record record = runSteps(
        fans, scenario,
        {[&](StallIn in, bool givesUp) { fans.helper().stallNextUntilReleased(in, givesUp); },
         [&] { fans.release(); }, [&](double seconds) { fans.advance(seconds * scale); },
         [&] { fans.advance(kPastTheWindow); },
         [&](bool refuse) {
             writes = refuse ? test::HelperFault::refusesWrites : test::HelperFault::none;
             fans.setFault(writes, resets);
         },
         [&](bool giveUp) { fans.helper().setWritesGiveUp(giveUp); },
         [&](bool refuse) {
             resets = refuse ? test::ResetFault::refused : test::ResetFault::none;
             fans.setFault(writes, resets);
         },
         [&] { fans.helper().carryOutKept(); }, [&] { fans.cutAfterNextWrite(); }});
    record.received = fans.received;
    // The helper's own hand-backs (as it starts, when a connection ends, from its watchdog and
    // for a late write of its own) are the helper's, not the client's: the in-memory helper has
    // none of them.
    for (const std::string& what : fans.helper().landed) {
        if (what.find("connectionEnded") == std::string::npos &&
            what.find("start-up") == std::string::npos &&
            what.find("watchdogReset") == std::string::npos &&
            what.find("lateWriteLanded") == std::string::npos) {
            record.landed.push_back(what);
        }
    }
    return record;
}

// Hands the helper service the connections a listener of the test's own accepts, keeping them
// so that the helper's side of each can be cut.
class KeptConnections final : public platform::xpc::ListenerDelegate {
  public:
    explicit KeptConnections(std::shared_ptr<HelperService> service)
        : service_(std::move(service)) {}

    bool shouldAcceptNewConnection(
        const std::shared_ptr<platform::xpc::Connection>& connection) override {
        if (!service_->shouldAcceptNewConnection(connection)) {
            return false;
        }
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        return true;
    }
    // As the helper's process ending would: every connection ends on both sides.
    void cutAll() {
        std::vector<std::shared_ptr<platform::xpc::Connection>> cut;
        {
            std::lock_guard lock(mutex_);
            cut.swap(connections_);
        }
        for (const auto& connection : cut) {
            connection->invalidate();
        }
    }

  private:
    std::shared_ptr<HelperService> service_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
};

Record runOverConnections(const Scenario& scenario) {
    // The helper listens where nobody connects (its peer check takes that socket's group); the
    // client reaches it through a listener of the test's, which keeps the connections to cut.
    test::TemporaryDirectory folder;
    test::TemporaryDirectory unused;
    const auto directory = platform::xpc::ServiceDirectory::at(folder.path());
    auto smc = std::make_shared<test::SimulatedSMC>();
    HelperService::Options helperOptions;
    helperOptions.directory = platform::xpc::ServiceDirectory::at(unused.path());
    helperOptions.runWatchdog = false;
    helperOptions.smc = smc;
    auto helper = HelperService::create(helperOptions);
    helper->resumeListener();
    KeptConnections kept(helper);
    platform::xpc::Listener listener(std::string(kFanControlHelperServiceName), directory);
    listener.setDelegate(&kept);
    listener.resume();

    auto clock = std::make_shared<ManualClock>();
    XPCFanController::Options options;
    options.requestTimeout = std::chrono::duration<double>(kReplyTimeOut * kConnectionsScale);
    options.longestOwedReply = std::chrono::duration<double>(kLongestOwedReply * kConnectionsScale);
    options.directory = directory;
    options.clock = clock;
    XPCFanController fans(std::string(kFanControlHelperServiceName), nullptr, options);
    Record record =
        runSteps(fans, scenario,
                 {[&](StallIn in, bool givesUp) { smc->stallNext(in, givesUp); },
                  [&] {
                      smc->release();
                      // The held access and all behind it go through, and the owed reply comes back
                      // over the socket: the next step starts once it is in, as it does in memory.
                      const auto giveUp = std::chrono::steady_clock::now() + kPatience;
                      while (fans.replyOwed() && std::chrono::steady_clock::now() < giveUp) {
                          std::this_thread::sleep_for(5ms);
                      }
                  },
                  [&](double seconds) { pauseFor(seconds * kConnectionsScale, *clock); },
                  [&] { clock->advance(Seconds(kPastTheWindow)); },
                  [&](bool refuse) { smc->refuseTakingFans(refuse); },
                  [&](bool giveUp) { smc->giveUpOnTakingWrites(giveUp); },
                  [&](bool refuse) { smc->refuseHandBacks(refuse); }, [&] { smc->carryOutKept(); },
                  [&] { smc->cutAfterNextTakingWrite([&] { kept.cutAll(); }); }});
    record.landed = smc->takingWrites();
    smc->release();
    listener.invalidate();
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
    // The write given up with its connection may land after whatever comes next, for the
    // late-write window; the late reply says a fan was taken only in memory (no connection is
    // closed there), so the doubt shows only once that is taken. The call takes the same fan:
    // over real connections the helper's hand-back at the first connection's end comes before
    // or after it as the threads run, and the read finds that fan manual or none, both of which
    // the write in doubt accounts for.
    {"an owed reply older than the longest wait: the call goes out on a checked new "
     "connection and queues behind the stalled write, and the write given up may land",
     {{Act::stallNext, StallIn::write},
      {Act::manual0},
      {Act::pause, StallIn::anyAccess, kLongestOwedReply * 1.2},
      {Act::manual0},
      {Act::release},
      {Act::read}},
     "ping | version | setFanMode | ping | version | setFanMode | readFans",
     "fan 0 manual | fan 0 manual",
     "-++++++"},
    {"a failure the helper reports drops the connection: the next call checks a new one",
     {{Act::read}, {Act::refuseWrites}, {Act::manual0}, {Act::acceptWrites}, {Act::manual0}},
     "ping | version | readFans | setFanMode | ping | version | setFanMode",
     "fan 0 manual",
     "------"},
    {"a write the link gave up on, as the helper answers, may land until the late-write window "
     "ends, also once it has",
     {{Act::writesGiveUp},
      {Act::manual0},
      {Act::writesAnswered},
      {Act::carryOutKept},
      {Act::passWindow}},
     "ping | version | setFanMode",
     "fan 0 manual",
     "-+++--"},
    // The write's own early reset was handed back; the machine carries it out only after its
    // window, with the helper's own hand-back refused: the first read since is its last look.
    {"a write in doubt takes a last look at the first read once its window has ended, and is "
     "over once that is handed back",
     {{Act::writesGiveUp},
      {Act::manual0},
      {Act::writesAnswered},
      {Act::reset},
      {Act::refuseResets},
      {Act::passWindow},
      {Act::carryOutKept},
      {Act::read},
      {Act::acceptResets},
      {Act::reset},
      {Act::read}},
     "ping | version | setFanMode | ping | version | resetFanControl | readFans | resetFanControl "
     "| readFans",
     "reset | fan 0 manual | reset",
     "-++++--++---"},
    {"a hand-back made in the helper's place is told by the next read, first, until the "
     "late-write window ends",
     {{Act::read},
      {Act::handBackElsewhere},
      {Act::read},
      {Act::handBackElsewhere},
      {Act::passWindow},
      {Act::read}},
     "ping | version | readFans | resetFanControl | readFans | readFans",
     "reset",
     "-+-+---"},
    {"a hand-back told to a helper that does not answer fails the read as it timed out; any "
     "answer tells it, and a write that takes a fan makes it out of date",
     {{Act::read},
      {Act::stallNext, StallIn::reset},
      {Act::handBackElsewhere},
      {Act::read},
      {Act::release},
      {Act::read},
      {Act::handBackElsewhere},
      {Act::manual0}},
     "ping | version | readFans | resetFanControl | resetFanControl | readFans | setFanMode",
     "reset | reset | fan 0 manual",
     "--+++-+--"},
};

// Only over real connections: a connection dropped with a reply owed is closed, so what it still
// carries out is never heard; in memory there is no connection to close.
const Scenario kDroppedConnectionScenarios[] = {
    // The helper's own hand-back of the late write is refused, so that the read finds it. The
    // helper that said the machine kept the write is left as the failure drops its connection: its
    // watch may have reset the fan already, so the landing read since is left to the last look.
    // (A test remote has no connection to name the watching helper by: only real ones show it.)
    {"a write whose watching helper was left, seen to land: the landing waits for its last look",
     {{Act::writesGiveUp},
      {Act::manual0},
      {Act::writesAnswered},
      {Act::reset},
      {Act::refuseResets},
      {Act::carryOutKept},
      {Act::read},
      {Act::acceptResets},
      {Act::reset},
      {Act::passWindow}},
     "ping | version | setFanMode | ping | version | resetFanControl | readFans | resetFanControl",
     "reset | fan 0 manual | reset",
     "-+++++--+--"},
    // Two writes the link gave up on land at different times, their watching helper left: each
    // landing read waits for its write's last look, and the first says nothing of the second.
    {"two writes in doubt, taking different fans, whose watching helper was left, land one by one",
     {{Act::writesGiveUp},
      {Act::manual0},
      {Act::manual1},
      {Act::writesAnswered},
      {Act::reset},
      {Act::refuseResets},
      {Act::carryOutKept},
      {Act::read},
      {Act::acceptResets},
      {Act::reset},
      {Act::refuseResets},
      {Act::carryOutKept},
      {Act::read},
      {Act::acceptResets},
      {Act::reset},
      {Act::passWindow}},
     "ping | version | setFanMode | ping | version | setFanMode | ping | version | "
     "resetFanControl | readFans | resetFanControl | readFans | resetFanControl",
     "reset | fan 0 manual | reset | fan 1 manual | reset",
     "-++++++--+++--+--"},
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
    {"a write owed on a dropped connection lands unheard: no fan counts as taken, but it may "
     "land until the late-write window ends",
     {{Act::stallNext, StallIn::write},
      {Act::manual0},
      {Act::pause, StallIn::anyAccess, kLongestOwedReply * 1.2},
      {Act::read},
      {Act::release},
      {Act::passWindow}},
     "",
     "fan 0 manual",
     "-++++--"},
    // In memory no connection ever ends, so no helper watches a write there.
    {"a write answered late with the link's failure is the answering helper's to watch while "
     "its connection is in use; dropped, the write may land",
     {{Act::stallNextGivingUp, StallIn::write},
      {Act::manual0},
      {Act::release},
      {Act::refuseWrites},
      {Act::manual1},
      {Act::acceptWrites},
      {Act::carryOutKept}},
     "",
     "fan 0 manual",
     "-+--++++"},
    // The helper that answered watches the write, and its own hand-backs are refused, so that the
    // reads find the landing. What the client read while it watched is that helper's to reset,
    // also once its connection is dropped: only the last look is left to the client.
    {"a landing read while its helper watched is not handed back once the helper is left; the "
     "last look is",
     {{Act::stallNextGivingUp, StallIn::write},
      {Act::manual0},
      {Act::release},
      {Act::reset},
      {Act::refuseResets},
      {Act::carryOutKept},
      {Act::read},
      {Act::refuseWrites},
      {Act::manual1},
      {Act::acceptWrites},
      {Act::read},
      {Act::passWindow},
      {Act::read},
      {Act::acceptResets},
      {Act::reset}},
     "",
     "fan 0 manual",
     "-+----------++--"},
    {"a write in flight when its connection is cut may land: nobody watches it, and the call "
     "goes through on a new connection",
     {{Act::read}, {Act::cutAfterNextWrite}, {Act::manual0}, {Act::reset}, {Act::passWindow}},
     "",
     "fan 0 manual | fan 0 manual",
     "--++--"},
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
