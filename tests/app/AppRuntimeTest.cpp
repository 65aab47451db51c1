/*
 * Starts a whole AppRuntime over the fakes in the fixture's factory and checks what launch, mode
 * switches, window changes, ticks and captures leave in the event ring, the settings, the control
 * loop and the live dashboard. Two launch option tests come first and need no runtime. Settings,
 * files and fakes have to be prepared before start(), because launch reads them. After an action a
 * test calls settle() before it looks, since results come back as tasks on the main thread's event
 * loop. The factory's clock stands still unless a test moves it, so samples enter through tickNow
 * at chosen times.
 */
#include "app/AppRuntime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "CaptureFakes.hpp"
#include "app/MainThread.hpp"
#include "profiling/Iso8601.hpp"
#include "profiling/ProfilingService.hpp"
#include "support/ReportingProgram.hpp"
#include "support/ScopedEnvironmentValue.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using test::RuntimeFixture;
using test::settle;

// Parses each argument list with fromArguments and compares the controller choice and two flags.
// An argument counts only when the whole string matches, so a value suffix, other capitals or a
// trailing space leave the defaults in place.
TEST(LaunchOptionsTest, TheFanControllerAndTheFlagsComeFromExactArguments) {
    struct Case {
        std::vector<std::string> arguments;
        FanControllerChoice choice;
        bool localWriteFallback;
        bool externalControl;
    };
    // Precedence goes by rank, not position: simulated wins although it comes after local-only,
    // and helper-only wins although it comes before hybrid. The local write fallback follows
    // --hybrid-fans on its own, so it stays true in the row where helper-only takes the choice.
    const std::vector<Case> cases = {
        {{}, FanControllerChoice::hybrid, false, false},
        {{"--hybrid-fans"}, FanControllerChoice::hybrid, true, false},
        {{"--local-only-fans", "--harness-simulated-fans"},
         FanControllerChoice::simulated,
         false,
         false},
        {{"--xpc-only-fans", "--hybrid-fans"}, FanControllerChoice::helperOnly, true, false},
        {{"--local-only-fans"}, FanControllerChoice::localOnly, false, false},
        {{"--allow-external-control"}, FanControllerChoice::hybrid, false, true},
        {{"--allow-external-control=yes"}, FanControllerChoice::hybrid, false, false},
        {{"--Allow-External-Control"}, FanControllerChoice::hybrid, false, false},
        {{"--harness-simulated-fans "}, FanControllerChoice::hybrid, false, false},
    };
    for (const auto& c : cases) {
        const auto options = LaunchOptions::fromArguments(c.arguments);
        const std::string name = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(options.fanControllerChoice(), c.choice) << name;
        EXPECT_EQ(options.allowsLocalWriteFallback(), c.localWriteFallback) << name;
        EXPECT_EQ(options.allowExternalControl, c.externalControl) << name;
    }
    // Checked apart from the table, whose rows have no column for this flag.
    EXPECT_TRUE(LaunchOptions::fromArguments({"--adaptive-refresh-after-finalization"})
                    .adaptiveRefreshAfterFinalization);
}

// Carries the parsed choice one step further, to the object the product's factory builds, and
// tells the kinds apart by their backend label. Plain launch and --hybrid-fans share the label
// "hybrid", so the label does not show whether local writes are allowed.
TEST(LaunchOptionsTest, TheProductFactoryBuildsTheChosenKindOfController) {
    ProductCoreFactory factory;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "hybrid"},
        {{"--hybrid-fans"}, "hybrid"},
        {{"--local-only-fans", "--harness-simulated-fans"}, "simulated"},
        {{"--xpc-only-fans", "--hybrid-fans"}, "xpc"},
        {{"--local-only-fans"}, "local"},
    };
    for (const auto& [arguments, label] : cases) {
        const auto controller = factory.makeFanController(LaunchOptions::fromArguments(arguments));
        EXPECT_EQ(AppBuildInfo::fanBackendLabel(*controller), label)
            << ::testing::PrintToString(arguments);
    }
}

// Protected inheritance lets test bodies use start(), settings_, factory_ and folder_ directly.
// Every test gets a new fixture and so a new folder, settings file and database. A runtime held as
// a local of the test is destroyed before these members, which it depends on.
class AppRuntimeTest : public ::testing::Test, protected RuntimeFixture {};

// Launches with no flags on an empty application folder, then checks the first three events by
// position, the two build labels and what the runtime asked of its factory.
TEST_F(AppRuntimeTest, StartUpRecordsItsEventsInOrderAndNamesTheBuild) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));

    // recent() returns the oldest event first, so index 0 is the first thing launch recorded.
    const auto events = runtime->eventRing().recent(160);
    ASSERT_GE(events.size(), 3u);
    // The build number is the CFBundleVersion that environment() supplies, and "no existing" holds
    // because nothing was put in the data folder before start().
    EXPECT_EQ(events[0].message,
              "Applied one-time storage reset for build 343; no existing capture DB files were "
              "present.");
    EXPECT_EQ(events[0].level, EventLevel::info);
    EXPECT_EQ(events[1].message, "External mode control disabled for this launch");
    // The fingerprint is worked out from the same environment as the runtime's, because it depends
    // on the program file the fixture wrote and cannot be spelled out here.
    const std::string summary = "app 1.4 (343), backend FakeFanController, helper n/a, exe " +
                                AppBuildInfo(environment()).executableFingerprint() + ", bundle " +
                                folder_.path().string();
    EXPECT_EQ(events[2].message, "Startup build identity: " + summary);
    EXPECT_EQ(events[2].type, RuntimeEventType::buildIdentity);
    EXPECT_EQ(runtime->buildIdentitySummary(), summary);
    EXPECT_EQ(runtime->live().buildVersionLabel(),
              "Build 1.4 (343) \u2022 " + AppBuildInfo(environment()).executableBuildStamp());
    EXPECT_EQ(runtime->live().buildVersionDetail(), "Backend FakeFanController \u2022 Helper n/a");

    EXPECT_EQ(factory_->chosen_, FanControllerChoice::hybrid);
    // This is the path the runtime worked out and asked for. The test factory only notes it and
    // opens capture.sqlite in the temporary folder instead.
    EXPECT_EQ(factory_->databaseAskedFor_, folder_ / "data" / "Ordax" / "ordax.sqlite");
    // Comparing the whole list also shows that the provider was started once, not just that 250
    // was among the intervals.
    EXPECT_EQ(factory_->telemetry_->startIntervals(), std::vector<std::int64_t>{250});
    EXPECT_FALSE(runtime->acceptsExternalModeControl());
    EXPECT_FALSE(runtime->observesExternalControl());
}

TEST_F(AppRuntimeTest, APartialResetIsAWarningAheadOfEveryOtherEvent) {
    // A folder with something in it stands under a database file's name, so the reset cannot clear
    // everything. It has to exist before start(), because the reset runs during launch.
    std::filesystem::create_directories(folder_ / "data" / "Ordax" / "ordax.db" / "inside");
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    const auto events = runtime->eventRing().recent(160);
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events[0].message, ::testing::StartsWith("One-time storage reset for build 343 "
                                                         "was partial."));
    EXPECT_EQ(events[0].level, EventLevel::warning);
}

TEST_F(AppRuntimeTest, AnAppliedResetAddsNoEventAtTheNextLaunch) {
    // The stored value must equal the build number in environment(), 343, for the reset to count
    // as done. The event that is second on a first launch then becomes the first.
    settings_.setValue("ordax.storage.one_time_reset.applied_build", "343");
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    const auto events = runtime->eventRing().recent(160);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, "External mode control disabled for this launch");
}

// Relaunches once per stored value and checks three things together: the mode in the runtime and
// the loop, how often the live status was written, and that the setting survived the launch.
TEST_F(AppRuntimeTest, ThePersistedModeIsPushedIntoTheLoopOnlyWhenItIsNotSystem) {
    struct Case {
        std::optional<QString> stored;
        ControlMode expected;
        int liveWrites;
    };
    // Stored names are matched exactly: "Quiet" with a capital and " quiet" with a leading space
    // both fall back to systemAuto, and like an absent setting they cause no status write.
    const std::vector<Case> cases = {
        {std::nullopt, ControlMode::systemAuto, 0},
        {QStringLiteral("systemAuto"), ControlMode::systemAuto, 0},
        {QStringLiteral("Quiet"), ControlMode::systemAuto, 0},
        {QStringLiteral(" quiet"), ControlMode::systemAuto, 0},
        {QStringLiteral("performance"), ControlMode::performance, 1},
        {QStringLiteral("quietHybrid"), ControlMode::quietHybrid, 1},
    };
    for (const auto& c : cases) {
        // Clears every key, so neither the mode nor anything an earlier round's launch stored
        // carries over. The factory, and with it the clock, fans and capture database, is shared
        // by all rounds.
        settings_.clear();
        if (c.stored) {
            settings_.setValue(AppRuntime::modeKey, *c.stored);
        }
        const auto runtime = start();
        // Attached once the constructor has returned, so it counts only the writes that land while
        // settle() runs the event loop. A mode pushed from the constructor itself would be missed.
        QSignalSpy statusWrites(&runtime->live(), &LiveDashboardStore::statusChanged);
        ASSERT_TRUE(settle(*runtime));
        const std::string name = c.stored ? c.stored->toStdString() : "nothing";
        EXPECT_EQ(runtime->mode(), c.expected) << name;
        EXPECT_EQ(runtime->controlLoop().mode(), c.expected) << name;
        EXPECT_EQ(statusWrites.count(), c.liveWrites) << name;
        // An unknown value is left as it was until the mode next changes.
        EXPECT_EQ(settings_.value(AppRuntime::modeKey).isValid(), c.stored.has_value()) << name;
        // Launch must not tidy up a value it did not recognise: "Quiet" has to read back as
        // "Quiet" although the runtime runs in systemAuto.
        if (c.stored) {
            EXPECT_EQ(settings_.value(AppRuntime::modeKey).toString(), *c.stored) << name;
        }
        if (c.expected == ControlMode::performance) {
            EXPECT_EQ(runtime->live().status(), ControlStatus::manual);
            // Ordax holds the fans from its first write, which the next tick makes.
            EXPECT_EQ(runtime->live().controlAuthorityState(), ControlAuthorityState::system);
            // Found through its TestCoreFactory argument, whose namespace is ordax::test, which is
            // why no using-declaration names it.
            tickCaptureSamples(*runtime, *factory_, 1);
            ASSERT_TRUE(settle(*runtime));
            EXPECT_EQ(runtime->controlLoop().controlAuthorityState(), ControlAuthorityState::ordax);
        }
    }
}

// Switches to performance twice and then back to systemAuto. The second switch changes nothing in
// the loop's mode, yet it must still write the setting and announce itself.
TEST_F(AppRuntimeTest, SettingTheModeWritesTheSettingAndSwitchesTheLoopEvenWhenUnchanged) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    // The spies start after launch has settled, so the counts below come from setMode alone.
    QSignalSpy statusWrites(&runtime->live(), &LiveDashboardStore::statusChanged);
    QSignalSpy modeChanges(runtime.get(), &AppRuntime::modeChanged);

    runtime->setMode(ControlMode::performance);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(settings_.value(AppRuntime::modeKey).toString(), "performance");
    EXPECT_EQ(runtime->controlLoop().mode(), ControlMode::performance);
    EXPECT_EQ(runtime->live().status(), ControlStatus::manual);
    // Ordax holds the fans from its first write, which the next tick makes.
    EXPECT_EQ(runtime->live().controlAuthorityState(), ControlAuthorityState::system);
    tickCaptureSamples(*runtime, *factory_, 1);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(runtime->controlLoop().controlAuthorityState(), ControlAuthorityState::ordax);

    // With the key gone, finding it again after the same mode is set proves that setMode stores
    // the value without first comparing it to the current mode.
    settings_.remove(AppRuntime::modeKey);
    const auto eventsBefore = runtime->eventRing().recent(160).size();
    runtime->setMode(ControlMode::performance);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(settings_.value(AppRuntime::modeKey).toString(), "performance");
    EXPECT_EQ(statusWrites.count(), 2) << "the live status is assigned after every switch";
    // One signal per call, the unchanged one included, so listeners must not take modeChanged as
    // proof that the value differs.
    EXPECT_EQ(modeChanges.count(), 2);
    EXPECT_GE(runtime->eventRing().recent(160).size(), eventsBefore);

    runtime->setMode(ControlMode::systemAuto);
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(runtime->live().status(), ControlStatus::automatic);
    EXPECT_EQ(runtime->live().controlAuthorityState(), ControlAuthorityState::system);
    // The dashboard's list has the newest event in front, the reverse of recent(), so its first
    // entry is compared with the ring's latest.
    EXPECT_EQ(runtime->live().events().front().message, runtime->eventRing().latest()->message);
}

// Walks the window through its visibilities and records after each step whether the dashboard
// still counts as seen by the user, while spies count what gets published again.
TEST_F(AppRuntimeTest, HidingAndShowingTheWindowClosesAndReopensThePublishingGateOnce) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    QSignalSpy revisions(&runtime->live(), &LiveDashboardStore::trendRevisionChanged);
    QSignalSpy events(&runtime->live(), &LiveDashboardStore::eventsChanged);
    auto& presentation = runtime->presentation();
    std::vector<bool> gate;
    for (const auto visibility :
         {DashboardWindowVisibility::visible, DashboardWindowVisibility::hidden,
          DashboardWindowVisibility::hidden, DashboardWindowVisibility::offscreen}) {
        presentation.setDashboardWindowVisibility(visibility);
        gate.push_back(runtime->live().dashboardIsUserVisible());
    }
    // Offscreen keeps the gate open like visible does. Hidden closes it, and so does minimized
    // further down.
    EXPECT_EQ(gate, (std::vector<bool>{true, false, false, true}));
    // Four calls give one signal of each kind. The repeated hidden leaves the gate as it was and
    // must not lead to a second publication.
    EXPECT_EQ(revisions.count(), 1);
    EXPECT_EQ(events.count(), 1);

    presentation.setDashboardWindowVisibility(DashboardWindowVisibility::minimized);
    EXPECT_FALSE(runtime->live().dashboardIsUserVisible());
}

// Keeps the ring's order, so the position of a message can stand for when it was recorded.
std::vector<std::string> messagesOf(const std::vector<RuntimeEvent>& events) {
    std::vector<std::string> messages;
    for (const auto& event : events) {
        messages.push_back(event.message);
    }
    return messages;
}

// Leaves an unfinished run in the database, launches over it, and follows the recovery through the
// card's messages, its final state and the order of the events.
TEST_F(AppRuntimeTest, ARunLeftOpenIsClosedAtLaunchBeforeTheBuildIsNamedAndTheCardSaysSo) {
    {
        // Uses the same database file and clock that the factory gives the runtime's own service.
        // Leaving the scope destroys this service without the run having been ended, as if the
        // session had died.
        ProfilingService earlier(std::make_shared<EventRing>(160, 300, factory_->clock_),
                                 folder_ / "capture.sqlite", factory_->clock_);
        earlier.startRun(ProfilingScenario::realWorkflowCapture, ControlMode::quiet,
                         "background-capture", "ordax", "");
    }
    factory_->clock_->advance(Seconds(30));
    const auto runtime = start();
    std::vector<std::string> shown;
    // Connected before settle() runs the event loop, so the first recovery message is caught
    // although the next one replaces it. The lambda reads the text back from the coordinator each
    // time.
    QObject::connect(
        &runtime->capture(), &CaptureCoordinator::profilingMessageChanged,
        [&shown, capture = &runtime->capture()] { shown.push_back(capture->profilingMessage()); });
    ASSERT_TRUE(settle(*runtime));

    // Told first, then the closed run is exported as a stopped capture is, and
    // said to be recovered.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "Recovered 1 abandoned capture; previous run state was closed.");
    EXPECT_EQ(shown.back().rfind("Capture recovered from the last session. Export", 0), 0U)
        << shown.back();
    // Without a sample it ends where it began, not at this launch 30 s later.
    EXPECT_EQ(runtime->capture().profilingElapsed(), "00:00");
    // The fixture's database is new, so the run left open above is its first row and has id 1.
    EXPECT_EQ(runtime->capture().lastCompletedRunID(), 1);
    EXPECT_EQ(runtime->capture().currentWorkflowLabel(), "Beta Capture");
    EXPECT_FALSE(runtime->capture().profilingIsRunning());
    const auto messages = messagesOf(runtime->eventRing().recent(160));
    // Gives the index of the first message with this prefix, or -1 when there is none.
    const auto at = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].rfind(prefix, 0) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    // Presence is asserted before the order, because a missing message yields -1 and would pass as
    // earlier than any other. The time in the text is the run's start, not the launch 30 seconds
    // later.
    ASSERT_GE(at("Closed abandoned profiling run 1 at " +
                 Iso8601::wholeSeconds(dateFromUnixSeconds(1'700'000'000.0))),
              0);
    EXPECT_LT(at("External mode control disabled"), at("Closed abandoned profiling run 1"));
    EXPECT_LT(at("Closed abandoned profiling run 1"), at("Startup build identity: "));
    EXPECT_LT(at("Startup build identity: "), at("Adaptive predictor inactive"));
}

// Hands the runtime a learnt state through the factory and follows the model to the three places
// that show it: the loop, the card and the last launch event.
TEST_F(AppRuntimeTest, TheLearntStateSeedsTheLoopAndNamesTheActiveModelOnTheCard) {
    const AdaptiveLeadModel model = test::leadModel("lead-risk", 3);
    // Set before start(), because launch reads the learnt state once and a later change would not
    // be picked up.
    factory_->learntState_.activeModel = model;
    factory_->learntState_.boundary = ThrottleBoundaryEstimate{};
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));

    EXPECT_EQ(factory_->learntStateReads_.load(), 1);
    EXPECT_EQ(runtime->controlLoop().adaptiveModel(), model);
    EXPECT_EQ(runtime->capture().adaptivePredictorLabel(), "lead-risk v3");
    EXPECT_EQ(runtime->capture().adaptivePredictorDetail(),
              "threshold 50%, avg lead 900ms, misses 3");
    const auto messages = messagesOf(runtime->eventRing().recent(160));
    EXPECT_EQ(messages.back(), "Adaptive predictor active: lead-risk (v3)");
}

// Here the factory passes the read on to the product's own code, which works on the temporary
// database, instead of returning the prepared learntState_.
TEST_F(AppRuntimeTest, TheServicesLearntStateReachesTheLoopAndTheCard) {
    factory_->readsTheServicesLearntState_ = true;
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    // A machine without a model of its own starts on the built-in one.
    const auto stored = runtime->profilingService().activeAdaptiveModel();
    ASSERT_TRUE(stored.has_value());
    // Compared with what the service holds rather than with a fixed name, so the test does not
    // depend on which model is built in.
    EXPECT_EQ(runtime->controlLoop().adaptiveModel(), stored);
    EXPECT_EQ(runtime->capture().adaptivePredictorLabel(),
              stored->predictorName + " v" + std::to_string(stored->version));
}

// The factory throws an Error during the launch read. The runtime must come up all the same,
// without a model, and report the error's text in a single warning.
TEST_F(AppRuntimeTest, AFailedLearntStateReadLeavesTheBaselineAndWarnsOnce) {
    factory_->learntStateFailure_ = "Profiling database unavailable";
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));

    EXPECT_EQ(runtime->controlLoop().adaptiveModel(), std::nullopt);
    EXPECT_EQ(runtime->capture().adaptivePredictorLabel(), "Baseline");
    EXPECT_EQ(runtime->capture().adaptivePredictorDetail(), "No adaptive model active");
    int warnings = 0;
    for (const auto& event : runtime->eventRing().recent(160)) {
        if (event.message ==
            "Failed to restore adaptive predictor: Profiling database unavailable") {
            ++warnings;
            EXPECT_EQ(event.level, EventLevel::warning);
        }
        // Neither the active nor the inactive message may appear after a failed read. The warning
        // itself passes, because it has "adaptive predictor" only in the middle and the search
        // looks at the start.
        EXPECT_EQ(event.message.rfind("Adaptive predictor", 0), std::string::npos) << event.message;
    }
    EXPECT_EQ(warnings, 1);
}

// A run killed while it wrote the fans itself leaves them manual: a launch on a
// path that may do so hands every fan back before the loop first ticks; the
// helper (which does so at its own start) and the simulated fans are left alone.
class LaunchHandBackTest : public ::testing::Test, protected RuntimeFixture {
  protected:
    // One System-mode tick, `seconds` later on the clock than the last.
    void tickAfter(AppRuntime& runtime, double seconds) {
        // The clock moves before the sample is stamped, so the loop's clock and the sample agree
        // on how much time has passed.
        factory_->clock_->advance(Seconds(seconds));
        TelemetrySample sample;
        sample.timestamp = factory_->clock_->now();
        sample.cpuTempC = 55;
        sample.fanActualRPM = {6000, 6000};
        sample.fanTargetRPM = {6000, 6000};
        sample.fanMaxRPM = {6000, 6000};
        runtime.controlLoop().tickNow(sample);
    }
};

// One launch path and whether it must reset the fans. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores. The arguments leave out the
// program name, which the test adds.
struct LaunchHandBackCase {
    const char* name;
    std::vector<std::string> arguments;
    bool handsBack;
};

// Takes WithParamInterface rather than TestWithParam, because the base already derives from
// ::testing::Test and a second copy of it would make the fixture ambiguous.
class LaunchHandBackPathTest : public LaunchHandBackTest,
                               public ::testing::WithParamInterface<LaunchHandBackCase> {};

// Puts both fans in manual mode, launches on the given path and compares every recorded fan call,
// first after launch and again after a System-mode tick.
TEST_P(LaunchHandBackPathTest, ALaunchThatMayWriteTheFansItselfHandsEveryFanBackFirst) {
    const LaunchHandBackCase& c = GetParam();
    test::FakeFanController& fans = *factory_->fans_;
    fans.setManualMode(0, true);
    fans.setManualMode(1, true);
    // Drops the two setManualMode calls made here, so that calls() shows only what the runtime
    // does.
    fans.clearRecords();
    std::vector<std::string> arguments{"Ordax"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

    const auto runtime = start(arguments);
    ASSERT_TRUE(settle(*runtime));
    // One "reset" covers all fans. Comparing the whole list also rules out any other write during
    // launch.
    const std::vector<std::string> expected =
        c.handsBack ? std::vector<std::string>{"reset"} : std::vector<std::string>{};
    EXPECT_EQ(fans.calls(), expected);
    EXPECT_EQ(runtime->controlLoop().status(), ControlStatus::automatic);
    EXPECT_EQ(runtime->controlLoop().controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(factory_->telemetry_->startIntervals(), std::vector<std::int64_t>{250})
        << "the loop is started all the same";

    // On the paths that write only through the helper, a killed run's fans were handed back by
    // the helper (its connection ended, or it started again): a fan still manual at launch is
    // another program's, and System-mode ticks leave it alone and report it as the system's.
    tickAfter(*runtime, 3);
    // Three seconds is longer than the retry wait, which the refused hand-back test shows to have
    // passed after 2.5 seconds. An unchanged list therefore means that no further reset was
    // wanted, not that one was still pending.
    EXPECT_EQ(fans.calls(), expected);
    for (const FanLimits& fan : fans.readFans()) {
        // The fake shows a fan's manual state in supportsManual: false once the reset has gone
        // through, still true on the paths that left the fans alone.
        EXPECT_EQ(fan.supportsManual, !c.handsBack) << "fan " << fan.fanID;
    }
    EXPECT_EQ(runtime->controlLoop().status(), ControlStatus::automatic);
    EXPECT_EQ(runtime->controlLoop().controlAuthorityState(), ControlAuthorityState::system);
}

// The last case passes --local-only-fans as well, which alone would hand the fans back. Simulated
// fans take precedence, so no reset is expected.
INSTANTIATE_TEST_SUITE_P(
    EveryFanController, LaunchHandBackPathTest,
    ::testing::Values(LaunchHandBackCase{"LocalOnly", {"--local-only-fans"}, true},
                      LaunchHandBackCase{"HybridThroughTheHelperOnly", {}, false},
                      LaunchHandBackCase{"HybridWithLocalWrites", {"--hybrid-fans"}, true},
                      LaunchHandBackCase{"HelperOnly", {"--xpc-only-fans"}, false},
                      LaunchHandBackCase{
                          "Simulated", {"--harness-simulated-fans", "--local-only-fans"}, false}),
    [](const ::testing::TestParamInfo<LaunchHandBackCase>& info) {
        return std::string(info.param.name);
    });

// Lets the launch reset fail once and then moves the clock in steps, to show when the ticks try
// again and that they stop after a success.
TEST_F(LaunchHandBackTest, AHandBackRefusedAtLaunchIsTriedAgainByTheTicksInSystemMode) {
    test::FakeFanController& fans = *factory_->fans_;
    // Has to be arranged before start(), because the launch itself makes the first attempt.
    // resets() counts refused attempts too, so it reads 1 after launch.
    fans.failResets(1, "no machine yet");

    const auto runtime = start({"Ordax", "--local-only-fans"});
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(fans.resets(), 1);
    EXPECT_EQ(runtime->controlLoop().status(), ControlStatus::helperUnavailable)
        << "the system is not named in charge while the reset has not gone through";

    tickAfter(*runtime, 1);
    EXPECT_EQ(fans.resets(), 1) << "a retry waits its interval";
    // The steps add up: 1 s after the refused attempt is too early, while 1 + 1.5 = 2.5 s is late
    // enough for the retry.
    tickAfter(*runtime, 1.5);
    EXPECT_EQ(fans.resets(), 2);
    EXPECT_EQ(runtime->controlLoop().status(), ControlStatus::automatic);
    EXPECT_EQ(runtime->controlLoop().controlAuthorityState(), ControlAuthorityState::system);
    tickAfter(*runtime, 3);
    EXPECT_EQ(fans.resets(), 2) << "once through, the reset is not repeated";
}

// Adds samples stamped relative to a fixed start, so that a test can set the spacing of ticks to a
// fraction of a second without moving the factory's clock.
class AppRuntimeFeedTest : public AppRuntimeTest {
  protected:
    TelemetrySample sampleAt(double secondsAfterStart) {
        TelemetrySample sample;
        sample.timestamp = start_ + Seconds(secondsAfterStart);
        sample.cpuTempC = 55;
        sample.gpuTempC = 50;
        sample.fanActualRPM = {2000, 2000};
        sample.fanTargetRPM = {2000, 2000};
        sample.fanMaxRPM = {6000, 6000};
        return sample;
    }

    // Must equal the time at which TestCoreFactory's clock begins. Samples then line up with runs
    // started on that clock: a capture begun at once and a sample at 5 s give an elapsed time of
    // 00:05.
    Date start_ = dateFromUnixSeconds(1'700'000'000.0);
};

TEST_F(AppRuntimeFeedTest, TrendAndCardRefreshFollowTheirCadencesInSampleTime) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    LiveDashboardStore& live = runtime->live();
    QSignalSpy cards(&live, &LiveDashboardStore::latestSampleChanged);
    QSignalSpy trends(&live, &LiveDashboardStore::trendRevisionChanged);

    // The refresh counts are running totals since the spies were attached, not the refreshes of
    // one tick.
    struct Tick {
        double at;
        int trendRefreshes;
        int cardRefreshes;
    };
    // After a first refresh of both kinds at 0 s: the trend at 0.26 and 1.05 s
    // (0.5 s is only 0.24 s after 0.26 s), the card at 1.05 s only.
    const std::vector<Tick> ticks = {{0.0, 1, 1},  {0.1, 1, 1},    {0.26, 2, 1}, {0.5, 2, 1},
                                     {1.05, 3, 2}, {1.2999, 3, 2}, {1.30, 4, 2}};
    // The last two rows pin the trend's bound: 1.2999 s is 0.2499 s after the refresh at 1.05 s
    // and is too early, while 1.30 s is a full 0.25 s after it and refreshes. Settling after each
    // tick keeps one tick's signals out of the next one's counts.
    for (const auto& tick : ticks) {
        runtime->controlLoop().tickNow(sampleAt(tick.at));
        ASSERT_TRUE(settle(*runtime));
        EXPECT_EQ(trends.count(), tick.trendRefreshes) << tick.at;
        EXPECT_EQ(cards.count(), tick.cardRefreshes) << tick.at;
    }
    // The history grows with the trend refreshes, at 0, 0.26, 1.05 and 1.30 s, and not with all
    // seven ticks.
    EXPECT_EQ(live.sampleHistory().size(), 4u);
    EXPECT_EQ(live.lastTrendRefreshAt(), start_ + Seconds(1.30));
    EXPECT_EQ(live.lastCardRefreshAt(), start_ + Seconds(1.05));
    // The card's sample may be older than the trend's newest one: the tick at 1.30 s refreshed the
    // trend but not the card.
    EXPECT_EQ(live.latestSample()->timestamp, start_ + Seconds(1.05));
    EXPECT_EQ(live.benefitSummary().sampleCount, 4) << "one count per refreshing tick";
}

// Ticks once in System mode, where the loop's preview must reach the dashboard, and once in quiet
// mode, where both the latest preview and its history must be empty.
TEST_F(AppRuntimeFeedTest, InSystemModeTheCardShowsThePreviewAndOtherwiseItIsDropped) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    LiveDashboardStore& live = runtime->live();

    runtime->controlLoop().tickNow(sampleAt(0));
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(live.latestPreviewDecision(), runtime->controlLoop().systemPreviewDecision());

    runtime->setMode(ControlMode::quiet);
    ASSERT_TRUE(settle(*runtime));
    // At 1.5 s after the first sample a card refresh is due again, so the cleared preview comes
    // from a real refresh. Both ticks enter the history, hence the size of 2 below.
    runtime->controlLoop().tickNow(sampleAt(1.5));
    ASSERT_TRUE(settle(*runtime));
    EXPECT_EQ(live.latestPreviewDecision(), std::nullopt);
    EXPECT_TRUE(live.previewHistory().empty());
    EXPECT_EQ(live.status(), ControlStatus::manual);
    EXPECT_EQ(live.sampleHistory().size(), 2u);
}

TEST_F(AppRuntimeFeedTest, AssessmentsThatDifferOnlyInClockValuesAreNotRepublished) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    QSignalSpy assessments(&runtime->live(), &LiveDashboardStore::throttleAssessmentChanged);
    auto sample = sampleAt(0);
    sample.gpuFreqMHz = 1200;
    runtime->controlLoop().tickNow(sample);
    ASSERT_TRUE(settle(*runtime));
    // The second sample lies 1.5 s after the first, so a refresh is due and the missing signal is
    // down to the comparison, not the cadence. The GPU clock falls from 1200 to 900 MHz between
    // them.
    sample = sampleAt(1.5);
    sample.gpuFreqMHz = 900;
    runtime->controlLoop().tickNow(sample);
    ASSERT_TRUE(settle(*runtime));
    // The first assessment may or may not differ from the initial one, so zero and one are both
    // allowed. A second signal would mean that the new clock value was published.
    EXPECT_LE(assessments.count(), 1);
}

// Sends two samples 0.1 s apart to a running capture, too close for the second to refresh the
// dashboard. The thermal event appears only in that second sample, so its row proves that the
// capture is fed separately.
TEST_F(AppRuntimeFeedTest, EveryTickReachesARunningCaptureEvenWhenNoRefreshIsDue) {
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    CaptureCoordinator& capture = runtime->capture();
    capture.startBetaCapture();
    ASSERT_TRUE(settle(*runtime));
    // Asserted before the run's id is read, since dereferencing an empty optional is undefined.
    ASSERT_TRUE(capture.profilingIsRunning()) << capture.profilingMessage();
    const std::int64_t runID = *capture.profilingRunID();

    runtime->controlLoop().tickNow(sampleAt(5));
    auto serious = sampleAt(5.1);
    serious.thermalState = ThermalPressureLevel::serious;
    runtime->controlLoop().tickNow(serious);
    ASSERT_TRUE(settle(*runtime));
    // The factory's clock has not moved since launch, so the five seconds can only come from the
    // samples' own stamps.
    EXPECT_EQ(capture.profilingElapsed(), "00:05");
    const auto throttles = runtime->profilingService().throttleRows(runID);
    ASSERT_EQ(throttles.size(), 1u);
    EXPECT_EQ(throttles.front().type, "thermal_pressure");
}

// The refresh learns from the run's rows, so it must run before any prune and
// the rows must stay for the refreshes of later captures.
TEST_F(AppRuntimeFeedTest, WithTheRefreshFlagAFinishedCaptureIsLearntFromAndKept) {
    const auto runtime = start({"Ordax", "--adaptive-refresh-after-finalization"});
    ASSERT_TRUE(settle(*runtime));
    CaptureCoordinator& capture = runtime->capture();
    capture.startBetaCapture();
    ASSERT_TRUE(settle(*runtime));
    const std::int64_t runID = *capture.profilingRunID();
    // Eight samples from 0.25 to 2.00 s. The clock advances by the same step, so each sample's
    // stamp equals the clock's time when it is ticked.
    for (int i = 0; i < 8; ++i) {
        factory_->clock_->advance(Seconds(0.25));
        runtime->controlLoop().tickNow(sampleAt(0.25 * (i + 1)));
    }
    ASSERT_TRUE(settle(*runtime));
    // Puts the stop one second after the last sample, so the run's end does not fall on a sample's
    // stamp.
    factory_->clock_->advance(Seconds(1));
    capture.beginCaptureStop(false);
    ASSERT_TRUE(settle(*runtime));

    EXPECT_EQ(capture.profilingMessage().rfind("Capture stopped. Export created", 0), 0u)
        << capture.profilingMessage();
    // The outcome row shows that the run was processed after it finished, and the sample rows read
    // back below show that they were still kept afterwards.
    EXPECT_TRUE(runtime->profilingService().runOutcomeRow(runID).has_value());
    const auto kept = runtime->profilingService().latestCompletedRun();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->id, runID);
    EXPECT_FALSE(runtime->profilingService().sampleRows(kept->startedAt, *kept->endedAt).empty());
}

// Where no file manager answers, the finished export opens with the desktop's opener; when that
// cannot start, the capture still ends and the reason is a warning among the runtime's events.
class AppRuntimeRevealTest : public AppRuntimeFeedTest,
                             public ::testing::WithParamInterface<bool> {};

// Records and stops a short capture with the desktop's opener either present or absent on PATH,
// then checks the opener's argument or the warning.
TEST_P(AppRuntimeRevealTest, AFinishedCaptureOpensItsFolderOrWarnsWhyItCouldNot) {
    // The runtime asks for a file manager over the session bus, so without a bus the test is
    // skipped rather than failed.
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    const bool openerInstalled = GetParam();
    const test::TemporaryDirectory programs;
    test::ReportingProgram opener(programs.path(), "xdg-open");
    const char* systemPath = std::getenv("PATH");
    // With an opener, the fake's folder goes in front of the system's PATH, so the fake xdg-open
    // is found first. Without one, PATH names only a folder that was never made, which also hides
    // any real xdg-open. Declared before the runtime, it stays in force until the runtime is
    // destroyed.
    const test::ScopedEnvironmentValue path(
        "PATH", openerInstalled
                    ? programs.path().string() + ":" + (systemPath != nullptr ? systemPath : "")
                    : (programs / "none").string());
    const auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    CaptureCoordinator& capture = runtime->capture();
    capture.startBetaCapture();
    ASSERT_TRUE(settle(*runtime));
    factory_->clock_->advance(Seconds(0.25));
    runtime->controlLoop().tickNow(sampleAt(0.25));
    ASSERT_TRUE(settle(*runtime));
    capture.beginCaptureStop(false);
    ASSERT_TRUE(settle(*runtime));
    ASSERT_TRUE(capture.lastExportPath().has_value()) << capture.profilingMessage();

    // Takes a new snapshot on every call, so that it can be polled by waitUntil while the event
    // loop runs.
    const auto warnings = [&] {
        std::vector<std::string> found;
        for (const RuntimeEvent& event : runtime->eventRing().snapshot()) {
            if (event.message.rfind("The export could not be shown", 0) == 0) {
                EXPECT_EQ(event.level, EventLevel::warning);
                found.push_back(event.message);
            }
        }
        return found;
    };
    if (openerInstalled) {
        // The opener is a separate process that the runtime's idle state need not cover, so its
        // report is awaited on its own. Once it is there, awaitReport needs no further wait.
        ASSERT_TRUE(test::waitUntil([&] { return opener.reported(); }));
        const auto report = opener.awaitReport(std::chrono::milliseconds(0));
        ASSERT_TRUE(report);
        // Exactly one argument is expected: the export's path as an encoded file URL, not as a
        // plain path.
        EXPECT_EQ(report->arguments,
                  std::vector<std::string>{
                      QUrl::fromLocalFile(QString::fromStdString(*capture.lastExportPath()))
                          .toEncoded()
                          .toStdString()});
        EXPECT_TRUE(warnings().empty());
    } else {
        ASSERT_TRUE(test::waitUntil([&] { return !warnings().empty(); }));
        // ElementsAre with one matcher also requires that there is no second warning. The text
        // must name the program that could not be started.
        EXPECT_THAT(warnings(), ::testing::ElementsAre(::testing::HasSubstr("xdg-open")));
    }
}

// Bool() runs the test with false and true, and the lambda turns these into readable suffixes.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheDesktopsOpener, AppRuntimeRevealTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OpenerInstalled" : "NoOpener");
                         });

// Destroys the runtime while a tick's task still waits in the main thread's queue, then runs the
// queue. The late task must cope with the runtime being gone.
TEST_F(AppRuntimeFeedTest, AReleasedRuntimeLeavesQueuedTicksUndone) {
    auto runtime = start();
    ASSERT_TRUE(settle(*runtime));
    runtime->controlLoop().tickNow(sampleAt(0));  // posts a task to the main thread
    // No settle() comes between the tick and this line, because it would run the queued task while
    // the runtime still exists and leave nothing to test.
    runtime.reset();
    EXPECT_TRUE(drainMainThread());
}

}  // namespace
}  // namespace ordax
