// A deterministic simulation of the loop's contact with the fans under seeded
// random fault schedules: the control loop on its manual clock, the real
// hybrid controller over a fake helper side and a fake local side, both acting
// on one simulated machine. The helper answers, errors, times out, replies just
// after the time-out, answers reads with no fans, is cut, restarts or is
// absent; local writes and resets fail; the machine's readings vanish; the
// mode, the cooldown, a stop and a quit come at random moments. After every
// step the invariants below are checked.
//
// Bounds kept:
//  (i)   once the faults and commands stop, within the back-off cap (60 s) plus
//        one contact interval (2 s) plus two ticks, every fan is automatic or
//        driven by Ordax as the mode asks, and the status and the authority say which;
//  (ii)  no fallback outlasts, by that bound, a helper that answered every request;
//  (iii) a stop or a quit with any working write path leaves every fan automatic;
//  (iv)  past the calls that find a failure (at most two reads, five writes
//        and the fallback's hand-back, after a fault begins, a command, or a
//        trial of the fans after a fallback), the loop's thread starts a wait
//        on the helper (one reply time-out, 0.5 s, simulated on the manual
//        clock) at most once per contact interval;
//  (v)   the status is automatic only when nothing is owed to the fans and the
//        system holds them;
//  (vi)  a hand-back owed to a side that answers resets is paid within the
//        bound of (i), whatever else still fails (fans that vanish included).
//
// ORDAX_SIM_SEED=<n> replays one seed and prints its schedule; a failure
// prints its seed and its schedule.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "fan_control_client/FanControllerError.hpp"
#include "fan_control_client/HelperFanController.hpp"
#include "fan_control_client/HybridFanController.hpp"
#include "shared/Error.hpp"

namespace ordax {
namespace {

const Seconds kTick{0.25};
const Seconds kReplyTimeOut{0.5};
const Seconds kContactInterval = FanAuthority::kContactInterval;
const Seconds kSettleBound = FanAuthority::kLongestRetryInterval + kContactInterval + 2 * kTick;
// Past the calls that find a failure, waits start at least a contact interval apart.
constexpr std::size_t kFindingWaits = 2 + 5 + 1;
constexpr int kSchedulesPerBlock = 200;
constexpr int kBlocks = 10;

// Two fans and whether each is manual; both sides act on them.
struct Machine {
    struct Fan {
        bool manual = false;
        double target = 2000;
    };
    std::vector<Fan> fans{2};
    bool readingsVanish = false;

    std::vector<FanLimits> read() const {
        std::vector<FanLimits> found;
        if (readingsVanish) {
            return found;
        }
        for (std::size_t i = 0; i < fans.size(); ++i) {
            const double target = fans[i].manual ? fans[i].target : 2000;
            found.push_back(FanLimits{static_cast<std::int64_t>(i), 1200, 6000, target, target,
                                      fans[i].manual});
        }
        return found;
    }
    Fan* fan(std::int64_t id) {
        return id >= 0 && static_cast<std::size_t>(id) < fans.size()
                   ? &fans[static_cast<std::size_t>(id)]
                   : nullptr;
    }
    void resetAll() {
        for (Fan& each : fans) {
            each.manual = false;
        }
    }
    bool allAutomatic() const {
        return std::none_of(fans.begin(), fans.end(), [](const Fan& f) { return f.manual; });
    }
    bool allManual() const {
        return std::all_of(fans.begin(), fans.end(), [](const Fan& f) { return f.manual; });
    }
};

enum class HelperMode { answers, errors, timesOut, repliesLate, noFans, cut, absent };

const char* describe(HelperMode mode) {
    switch (mode) {
        case HelperMode::answers:
            return "helper answers";
        case HelperMode::errors:
            return "helper errors";
        case HelperMode::timesOut:
            return "helper times out";
        case HelperMode::repliesLate:
            return "helper replies just after the time-out";
        case HelperMode::noFans:
            return "helper answers reads with no fans";
        case HelperMode::cut:
            return "helper's connection is cut";
        case HelperMode::absent:
            return "helper absent";
    }
    return "?";
}

// What a simulated stretch of time holds.
struct Faults {
    HelperMode helper = HelperMode::answers;
    bool helperRefusesResets = false;
    bool localWritesFail = false;
    bool localResetsFail = false;
    bool localReadsFail = false;
    bool readingsVanish = false;

    bool any() const {
        return helper != HelperMode::answers || helperRefusesResets || localWritesFail ||
               localResetsFail || localReadsFail || readingsVanish;
    }
    std::string text() const {
        std::string out = describe(helper);
        if (helperRefusesResets) {
            out += ", refuses resets";
        }
        if (localWritesFail) {
            out += "; local writes fail";
        }
        if (localResetsFail) {
            out += "; local resets fail";
        }
        if (localReadsFail) {
            out += "; local reads fail";
        }
        if (readingsVanish) {
            out += "; the machine's readings vanish";
        }
        return out;
    }
};

// The loop's thread waiting on the helper: when it began and what for.
struct Wait {
    double at;
    std::string operation;
    bool inCommand;
};

class FakeHelperSide final : public HelperFanController {
  public:
    FakeHelperSide(Machine& machine, std::shared_ptr<ManualClock> clock)
        : machine_(machine), clock_(std::move(clock)) {}

    std::vector<FanLimits> readFans() override {
        return call<std::vector<FanLimits>>("readFans", [&] {
            return faults.helper == HelperMode::noFans ? std::vector<FanLimits>{} : machine_.read();
        });
    }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        call<int>("setFanMode", [&] {
            if (Machine::Fan* fan = machine_.fan(fanID)) {
                fan->manual = enabled;
            }
            return 0;
        });
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        call<int>("setFanTargetRPM", [&] {
            if (Machine::Fan* fan = machine_.fan(fanID)) {
                fan->target = rpm;
            }
            return 0;
        });
    }
    void resetAuto() override {
        call<int>("resetFanControl", [&] {
            if (faults.helperRefusesResets) {
                throw FanControllerError::helperError("Fan helper could not reset the fans");
            }
            machine_.resetAll();
            return 0;
        });
    }
    std::optional<std::string> helperVersion() override { return "0.3.0"; }

    Faults faults;
    bool inCommand = false;
    std::vector<Wait> waits;

  private:
    template <class T, class Operation>
    T call(const char* operation, Operation perform) {
        switch (faults.helper) {
            case HelperMode::answers:
            case HelperMode::noFans:
                return perform();
            case HelperMode::errors:
                throw FanControllerError::helperError("Fan helper failed the request");
            case HelperMode::timesOut:
                wait(operation);
                throw FanControllerError::helperTimedOut(operation);
            case HelperMode::repliesLate:
                // The helper did it; its reply came just too late.
                wait(operation);
                try {
                    perform();
                } catch (...) {
                }
                throw FanControllerError::helperTimedOut(operation);
            case HelperMode::cut:
                throw FanControllerError::helperUnavailable();
            case HelperMode::absent:
                throw FanControllerError::helperTimedOut("ping");
        }
        throw FanControllerError::helperUnavailable();
    }
    void wait(const char* operation) {
        const Instant start = clock_->monotonicNow();
        waits.push_back({start.time_since_epoch().count(), operation, inCommand});
        clock_->advance(kReplyTimeOut);
    }

    Machine& machine_;
    std::shared_ptr<ManualClock> clock_;
};

class FakeLocalSide final : public FanController {
  public:
    explicit FakeLocalSide(Machine& machine) : machine_(machine) {}

    std::vector<FanLimits> readFans() override {
        if (faults->localReadsFail) {
            throw Error("SMC read failed");
        }
        return machine_.read();
    }
    void setManualMode(std::int64_t fanID, bool enabled) override {
        if (faults->localWritesFail) {
            throw Error("SMC write refused");
        }
        if (Machine::Fan* fan = machine_.fan(fanID)) {
            fan->manual = enabled;
        }
    }
    void setTargetRPM(std::int64_t fanID, double rpm) override {
        if (faults->localWritesFail) {
            throw Error("SMC write refused");
        }
        if (Machine::Fan* fan = machine_.fan(fanID)) {
            fan->target = rpm;
        }
    }
    void resetAuto() override {
        if (faults->localResetsFail) {
            throw Error("SMC reset refused");
        }
        machine_.resetAll();
    }

    const Faults* faults = nullptr;

  private:
    Machine& machine_;
};

class SilentProvider final : public TelemetryProvider {
  public:
    void start(std::int64_t) override {}
    void stop() override {}
    std::optional<TelemetrySample> latestSample() override { return std::nullopt; }
    void subscribe(SampleCallback) override {}
};

enum class CommandKind { none, setMode, cooldownOn, cooldownOff, stop, quit, helperRestarts };

struct Segment {
    Faults faults;
    int ticks = 1;
    CommandKind command = CommandKind::none;
    ControlMode mode = ControlMode::systemAuto;
};

struct Schedule {
    std::uint64_t seed = 0;
    bool allowLocalWrites = false;
    bool capture = false;
    // Fans a killed run left manual.
    bool fansLeftManual = false;
    ControlMode launchMode = ControlMode::systemAuto;
    std::vector<Segment> segments;
    // After the segments: no more commands; readings that still vanish keep
    // only (vi) in force.
    bool tailKeepsFansVanished = false;

    std::string text() const {
        std::ostringstream out;
        out << "seed " << seed << ": local writes " << (allowLocalWrites ? "allowed" : "refused")
            << (capture ? ", capture running" : "")
            << (fansLeftManual ? ", fans left manual by a killed run" : "") << ", launch in "
            << displayName(launchMode) << "\n";
        double at = 0;
        for (const Segment& segment : segments) {
            out << "  t=" << at << " s: ";
            switch (segment.command) {
                case CommandKind::none:
                    break;
                case CommandKind::setMode:
                    out << "setMode(" << displayName(segment.mode) << "); ";
                    break;
                case CommandKind::cooldownOn:
                    out << "cooldown on; ";
                    break;
                case CommandKind::cooldownOff:
                    out << "cooldown off; ";
                    break;
                case CommandKind::stop:
                    out << "stop, then on; ";
                    break;
                case CommandKind::quit:
                    out << "quit; ";
                    break;
                case CommandKind::helperRestarts:
                    out << "helper restarts; ";
                    break;
            }
            out << segment.faults.text() << " for " << segment.ticks * kTick.count() << " s\n";
            at += segment.ticks * kTick.count();
        }
        out << "  then " << (tailKeepsFansVanished ? "only the readings stay away" : "no faults")
            << "\n";
        return out.str();
    }
};

Schedule makeSchedule(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto pick = [&](int count) {
        return std::uniform_int_distribution<int>(0, count - 1)(random);
    };
    constexpr ControlMode kModes[] = {ControlMode::systemAuto, ControlMode::quiet,
                                      ControlMode::quietHybrid, ControlMode::performance};
    constexpr HelperMode kHelperModes[] = {
        HelperMode::answers, HelperMode::errors, HelperMode::timesOut, HelperMode::repliesLate,
        HelperMode::noFans,  HelperMode::cut,    HelperMode::absent};

    Schedule schedule;
    schedule.seed = seed;
    schedule.allowLocalWrites = chance(0.5);
    schedule.capture = chance(0.3);
    schedule.fansLeftManual = chance(0.4);
    schedule.launchMode = kModes[pick(4)];
    const int segments = 1 + pick(7);
    for (int i = 0; i < segments; ++i) {
        Segment segment;
        // Half the stretches have the helper answer, so that faults come and go.
        segment.faults.helper = chance(0.4) ? HelperMode::answers : kHelperModes[pick(7)];
        segment.faults.helperRefusesResets = chance(0.2);
        segment.faults.localWritesFail = chance(0.2);
        segment.faults.localResetsFail = chance(0.15);
        segment.faults.localReadsFail = chance(0.1);
        segment.faults.readingsVanish = chance(0.1);
        segment.ticks = 1 + pick(chance(0.1) ? 60 : 16);
        switch (pick(10)) {
            case 0:
            case 1:
            case 2:
                segment.command = CommandKind::setMode;
                segment.mode = kModes[pick(4)];
                break;
            case 3:
                segment.command = CommandKind::cooldownOn;
                break;
            case 4:
                segment.command = CommandKind::cooldownOff;
                break;
            case 5:
                segment.command = CommandKind::stop;
                break;
            case 6:
                segment.command = i + 1 == segments ? CommandKind::quit : CommandKind::none;
                break;
            case 7:
                segment.command = CommandKind::helperRestarts;
                break;
            default:
                break;
        }
        schedule.segments.push_back(segment);
        if (segment.command == CommandKind::quit) {
            break;
        }
    }
    schedule.tailKeepsFansVanished = chance(0.25);
    return schedule;
}

// One schedule's run; the first broken invariant ends it.
class Simulation {
  public:
    explicit Simulation(const Schedule& schedule)
        : schedule_(schedule),
          helper_(std::make_shared<FakeHelperSide>(machine_, clock_)),
          local_(std::make_shared<FakeLocalSide>(machine_)),
          hybrid_(
              std::make_shared<HybridFanController>(helper_, local_, schedule.allowLocalWrites)),
          loop_(std::make_shared<SilentProvider>(), hybrid_,
                std::make_shared<test::RecordingStore>(), events_, nullptr,
                ControlLoop::Environment{clock_}) {
        local_->faults = &helper_->faults;
    }

    // The first invariant broken, or absent.
    std::optional<std::string> run() {
        if (schedule_.fansLeftManual) {
            for (Machine::Fan& fan : machine_.fans) {
                fan.manual = true;
                fan.target = 5200;
            }
        }
        if (schedule_.capture) {
            loop_.setActiveProfilingRunID(1);
        }
        // As the application launches, under the first stretch's faults: the
        // hand-back first, then the persisted mode.
        setFaults(schedule_.segments.front().faults);
        command([&] { loop_.stop(); });
        if (auto broken = checkStop("launch")) {
            return broken;
        }
        command([&] { loop_.setMode(schedule_.launchMode); });
        for (const Segment& segment : schedule_.segments) {
            setFaults(segment.faults);
            if (auto broken = apply(segment)) {
                return broken;
            }
            if (segment.command == CommandKind::quit) {
                return std::nullopt;
            }
            for (int i = 0; i < segment.ticks; ++i) {
                if (auto broken = step()) {
                    return broken;
                }
            }
        }
        return tail();
    }

  private:
    template <class Command>
    void command(Command&& issue) {
        helper_->inCommand = true;
        issue();
        helper_->inCommand = false;
        beginEpoch();
        quietSince_ = now();
    }

    std::optional<std::string> apply(const Segment& segment) {
        switch (segment.command) {
            case CommandKind::none:
                return std::nullopt;
            case CommandKind::setMode:
                command([&] { loop_.setMode(segment.mode); });
                return std::nullopt;
            case CommandKind::cooldownOn:
                cooldown_ = true;
                command([&] { loop_.setExternalCooldownMaxFans(true); });
                return std::nullopt;
            case CommandKind::cooldownOff:
                cooldown_ = false;
                command([&] { loop_.setExternalCooldownMaxFans(false); });
                return std::nullopt;
            case CommandKind::stop:
            case CommandKind::quit:
                cooldown_ = false;
                command([&] { loop_.stop(); });
                return checkStop(segment.command == CommandKind::stop ? "stop" : "quit");
            case CommandKind::helperRestarts:
                // A helper that goes away hands the fans back; the new one starts with them
                // automatic.
                machine_.resetAll();
                beginEpoch();
                quietSince_ = now();
                return std::nullopt;
        }
        return std::nullopt;
    }

    void setFaults(const Faults& faults) {
        if (faults.helper != helper_->faults.helper) {
            beginEpoch();
        }
        if (faults.any() || helper_->faults.any()) {
            quietSince_ = now();
        }
        helper_->faults = faults;
        machine_.readingsVanish = faults.readingsVanish;
        resetsAnsweredSince_.reset();
        noteResetPath();
    }

    std::optional<std::string> step() {
        const bool onTrial = loop_.fanAuthority().onTrial();
        // A calm machine, so that quiet hybrid leaves the fans to the system.
        loop_.tickNow(test::calmMachineSample(clock_->now()));
        clock_->advance(kTick);
        if (!onTrial && loop_.fanAuthority().onTrial()) {
            beginEpoch();
        }
        if (helper_->faults.any()) {
            quietSince_ = now();
        }
        noteResetPath();
        return checkAfterStep();
    }

    // No more commands; faults stop (the readings may stay away). Runs until
    // the expected state has held for a second and a half (nothing is left
    // then that could change it without a fault), or the bound has passed.
    std::optional<std::string> tail() {
        Faults quiet;
        quiet.readingsVanish = schedule_.tailKeepsFansVanished;
        setFaults(quiet);
        quietSince_ = now();
        const double start = now();
        double heldSince = -1;
        while (now() - start <= kSettleBound.count() + kTick.count()) {
            if (auto broken = step()) {
                return broken;
            }
            const bool settled = schedule_.tailKeepsFansVanished
                                     ? !loop_.fanAuthority().handBackOwed()
                                     : expectedStateHolds().empty();
            if (!settled) {
                heldSince = -1;
            } else if (heldSince < 0) {
                heldSince = now();
            } else if (now() - heldSince >= 1.5) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> checkStop(const char* what) {
        if (resetPathWorks() && !machine_.allAutomatic()) {
            return std::string("(iii) ") + what + " with a working write path left a fan manual";
        }
        return std::nullopt;
    }

    // Whether a reset reaches the fans, by the hybrid controller's own routing.
    bool resetPathWorks() const {
        const Faults& f = helper_->faults;
        const bool helperResets =
            (f.helper == HelperMode::answers || f.helper == HelperMode::noFans ||
             f.helper == HelperMode::repliesLate) &&
            !f.helperRefusesResets;
        const bool localResets = schedule_.allowLocalWrites && !f.localResetsFail;
        if (schedule_.allowLocalWrites && hybrid_->prefersLocal()) {
            return localResets;
        }
        return helperResets || localResets;
    }
    void noteResetPath() {
        if (!resetPathWorks()) {
            resetsAnsweredSince_.reset();
        } else if (!resetsAnsweredSince_) {
            resetsAnsweredSince_ = now();
        }
    }

    // What (i) asks once nothing fails: empty when it holds.
    std::string expectedStateHolds() {
        const ControlMode mode = loop_.mode();
        const bool drives = cooldown_ || mode == ControlMode::quiet ||
                            mode == ControlMode::performance ||
                            (mode == ControlMode::quietHybrid &&
                             loop_.fanAuthority().claim() == ControlAuthorityState::ordax);
        const ControlStatus status = loop_.status();
        const ControlAuthorityState authority = loop_.controlAuthorityState();
        if (loop_.fanAuthority().inFallback()) {
            return "(ii) the fallback outlasts a helper that answers everything";
        }
        if (drives && !(machine_.allManual() && status == ControlStatus::manual &&
                        authority == ControlAuthorityState::ordax)) {
            return "(i) the mode asks Ordax to drive the fans, but fans " +
                   std::string(machine_.allManual() ? "manual" : "not all manual") + ", status " +
                   std::string(toString(status)) + ", authority " +
                   std::string(toString(authority));
        }
        if (!drives && !(machine_.allAutomatic() && status == ControlStatus::automatic &&
                         authority == ControlAuthorityState::system)) {
            return "(i) the mode leaves the fans to the system, but fans " +
                   std::string(machine_.allAutomatic() ? "automatic" : "not all automatic") +
                   ", status " + std::string(toString(status)) + ", authority " +
                   std::string(toString(authority));
        }
        return {};
    }

    std::optional<std::string> checkAfterStep() {
        const FanAuthority authority = loop_.fanAuthority();
        // (v)
        if (loop_.status() == ControlStatus::automatic &&
            (authority.handBackOwed() || authority.holder() != ControlAuthorityState::system)) {
            return "(v) status automatic while a hand-back is owed or Ordax holds the fans";
        }
        // (i), (ii)
        if (!machine_.readingsVanish && now() - quietSince_ >= kSettleBound.count()) {
            if (std::string broken = expectedStateHolds(); !broken.empty()) {
                return broken;
            }
        }
        // (vi)
        if (resetsAnsweredSince_ && now() - *resetsAnsweredSince_ >= kSettleBound.count() &&
            authority.handBackOwed() &&
            (authority.inFallback() || authority.claim() == ControlAuthorityState::system)) {
            return "(vi) a hand-back stays owed to a side that answers resets";
        }
        // (iv)
        return checkWaits();
    }

    void beginEpoch() { epochStartWait_ = helper_->waits.size(); }

    std::optional<std::string> checkWaits() {
        const auto& waits = helper_->waits;
        // Waits of this epoch outside commands: past the finding ones, an interval apart.
        std::vector<double> epoch;
        for (std::size_t i = epochStartWait_; i < waits.size(); ++i) {
            if (!waits[i].inCommand) {
                epoch.push_back(waits[i].at);
            }
        }
        for (std::size_t i = kFindingWaits + 1; i < epoch.size(); ++i) {
            if (epoch[i] - epoch[i - 1] < kContactInterval.count() - 1e-9) {
                std::ostringstream out;
                out << "(iv) the loop waited on the helper at " << epoch[i - 1] << " s and "
                    << epoch[i] << " s";
                return out.str();
            }
        }
        return std::nullopt;
    }

    double now() const { return clock_->monotonicNow().time_since_epoch().count(); }

    const Schedule& schedule_;
    Machine machine_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<EventRing> events_ = std::make_shared<EventRing>(200, 3600, clock_);
    std::shared_ptr<FakeHelperSide> helper_;
    std::shared_ptr<FakeLocalSide> local_;
    std::shared_ptr<HybridFanController> hybrid_;
    ControlLoop loop_;
    bool cooldown_ = false;
    double quietSince_ = 0;
    std::optional<double> resetsAnsweredSince_;
    std::size_t epochStartWait_ = 0;
};

std::optional<std::uint64_t> replaySeed() {
    if (const char* text = std::getenv("ORDAX_SIM_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::nullopt;
}

class FanAuthoritySimulation : public testing::TestWithParam<int> {};

TEST_P(FanAuthoritySimulation, EveryFanComesBackUnderRandomFaultSchedules) {
    std::vector<std::uint64_t> seeds;
    if (const auto replay = replaySeed()) {
        if (GetParam() != 0) {
            GTEST_SKIP() << "replaying one seed";
        }
        seeds.push_back(*replay);
    } else {
        for (int i = 0; i < kSchedulesPerBlock; ++i) {
            seeds.push_back(static_cast<std::uint64_t>(GetParam() * kSchedulesPerBlock + i + 1));
        }
    }
    // The shortest failing schedule is the easiest to read.
    std::optional<Schedule> shortest;
    std::string shortestFailure;
    int failures = 0;
    for (const std::uint64_t seed : seeds) {
        const Schedule schedule = makeSchedule(seed);
        if (replaySeed()) {
            std::printf("%s", schedule.text().c_str());
        }
        Simulation simulation(schedule);
        const auto broken = simulation.run();
        if (!broken) {
            continue;
        }
        ++failures;
        if (!shortest || schedule.segments.size() < shortest->segments.size()) {
            shortest = schedule;
            shortestFailure = *broken;
        }
        if (failures >= 20) {
            break;
        }
    }
    if (shortest) {
        ADD_FAILURE() << failures << " schedule(s) failed; the shortest: " << shortestFailure
                      << "\n"
                      << shortest->text() << "replay: ORDAX_SIM_SEED=" << shortest->seed;
    }
}

INSTANTIATE_TEST_SUITE_P(SeedBlocks, FanAuthoritySimulation, testing::Range(0, kBlocks));

}  // namespace
}  // namespace ordax
