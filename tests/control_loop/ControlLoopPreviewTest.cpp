// The system-automatic preview as the loop runs it: readable, never applied,
// never announced, and never touching the live controller.

#include <algorithm>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "control_loop/QuietHybridReasons.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::LoopHarness;

TelemetrySample critical(const LoopHarness& h) {
    // Changes the thermal state and nothing else in the harness's usual sample. One tick with it
    // is enough to make the preview take over.
    TelemetrySample s = h.sample();
    s.thermalState = ThermalPressureLevel::critical;
    return s;
}

// Everything of the live controller that a preview tick must leave alone.
struct LiveState {
    ControlLoopCoreState core;
    StartupProgressState startup;
    LoadBiasState loadBiases;
    HybridAuthorityState hybrid;

    // Copies the four parts out of the view, so a LiveState taken early is not affected by later
    // ticks.
    explicit LiveState(const ControlLoop::StateView& view)
        : core(view.core), startup(view.startup), loadBiases(view.loadBiases), hybrid(view.hybrid) {
        // The preview's decision is kept in the core state but changes with the preview's ticks.
        // Left in, it would make two otherwise equal live states differ.
        core.systemPreviewDecision.reset();
    }
    // The defaulted comparison covers all members, so a member added to this struct is compared
    // without further work.
    bool operator==(const LiveState&) const = default;
};

TEST(ControlLoopPreview, InSystemModeThePreviewIsTheSystemBaselineAndSubscribersGetNoDecision) {
    LoopHarness h;
    // Fan 0 gives 2400 and that value appears unchanged in the preview; fan 1 gives 0, for which
    // the preview shows 1200.
    h.fans->setFans({FakeFanController::fan(0, 2100, 2400), FakeFanController::fan(1, 0, 0)});
    h.tick();
    const auto preview = h.loop.systemPreviewDecision();
    ASSERT_TRUE(preview);
    // The preview decides as quietHybrid would, although the loop itself is in system mode.
    EXPECT_EQ(preview->mode, ControlMode::quietHybrid);
    EXPECT_EQ(preview->reason, "System fan target baseline");
    EXPECT_DOUBLE_EQ(preview->confidence, 0.2);
    EXPECT_EQ(preview->clampedRPM, (std::vector<double>{2400, 1200}));
    EXPECT_FALSE(h.lastNotification().decision);
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_TRUE(h.events->snapshot().empty());
}

// Reduces the events to their texts, in order, so that two harnesses can be compared without their
// event ids playing a part.
std::vector<std::string> eventMessages(const LoopHarness& h) {
    std::vector<std::string> messages;
    for (const RuntimeEvent& event : h.events->snapshot()) {
        messages.push_back(event.message);
    }
    return messages;
}

TEST(ControlLoopPreview, ATakeoverInThePreviewChangesNothingLiveAndSaysNothing) {
    // The same ticks on a machine without readable fans, where no preview
    // runs: whatever the live estimators and the throttle assessment report
    // is reported there too, and the preview must add nothing to it.
    LoopHarness h;
    LoopHarness reference;
    reference.fans->setFans({});
    // Both harnesses go through the same ten ticks: three calm ones, one critical, six calm. The
    // callback runs just before the critical tick, which is where the live state is captured.
    const auto run = [](LoopHarness& harness, auto&& between) {
        // With a run active, events reach the store, so the comparison of stored messages below
        // has something to catch.
        harness.loop.setActiveProfilingRunID(9);
        harness.ticks(3);
        between();
        harness.tick(critical(harness));
        harness.ticks(6);
    };
    // Optional because LiveState has no default constructor and the value is known only in the
    // middle of the run.
    std::optional<LiveState> before;
    run(h, [&] { before.emplace(h.loop.inspect()); });
    run(reference, [] {});

    const auto view = h.loop.inspect();
    // Without a takeover the rest would pass without proving anything. Six calm ticks are fewer
    // than the 24 the preview needs for a release, so it still holds the fans here.
    ASSERT_EQ(view.systemPreview.authorityState, ControlAuthorityState::ordax);
    const auto preview = h.loop.systemPreviewDecision();
    ASSERT_TRUE(preview);
    EXPECT_NE(preview->reason, hybrid_reason::systemBaseline);
    EXPECT_FALSE(reference.loop.systemPreviewDecision());
    EXPECT_EQ(LiveState(view), *before);
    EXPECT_EQ(eventMessages(h), eventMessages(reference));
    EXPECT_EQ(h.store->runtimeEventMessages(), reference.store->runtimeEventMessages());
    EXPECT_TRUE(h.store->controlEvents().empty());
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_FALSE(h.lastNotification().decision);

    // The next preview sample shows the fans running at least at its command.
    const auto command = h.loop.inspect().systemPreview.lastDecision;
    ASSERT_TRUE(command);
    h.tick();
    const auto next = h.loop.inspect().systemPreview.lastSample;
    ASSERT_TRUE(next);
    // The sample's lists are read with at(), so one shorter than the command throws and fails the
    // test instead of being read past its end.
    for (std::size_t i = 0; i < command->clampedRPM.size(); ++i) {
        EXPECT_GE(next->fanTargetRPM.at(i), command->clampedRPM[i]);
        EXPECT_GE(next->fanActualRPM.at(i), command->clampedRPM[i]);
    }
}

TEST(ControlLoopPreview, ThePreviewReleasesAfterTwentyFourSafeTicksLongBeforeTheLiveMinimum) {
    LoopHarness h;
    h.tick();
    h.tick(critical(h));
    ASSERT_EQ(h.loop.inspect().systemPreview.authorityState, ControlAuthorityState::ordax);
    int ticks = 0;
    // The limit of 200 turns a preview that does not release into a failed check and not an
    // endless loop.
    while (h.loop.inspect().systemPreview.authorityState == ControlAuthorityState::ordax &&
           ticks < 200) {
        h.tick();
        ++ticks;
    }
    // Counts the tick on which the release happens, since the authority is looked at after each
    // tick.
    EXPECT_EQ(ticks, 24);
    h.tick();
    EXPECT_EQ(h.loop.systemPreviewDecision()->reason, hybrid_reason::systemBaseline);
}

TEST(ControlLoopPreview, InSystemModeOnlyThePreviewBurstRises) {
    LoopHarness h;
    // Calm ticks come first, so that the sample below is a sudden rise and not the first thing the
    // loop sees.
    h.ticks(2);
    TelemetrySample burst = h.sample();
    burst.cpuUtilPct = 95;
    burst.pFreqMHz = 3900;
    burst.totalPowerW = 45;
    burst.socTempC = 74;
    h.tick(burst);
    const auto state = h.loop.inspect();
    // The same burst reaches both sides; in system mode the live boost stays at zero, and no event
    // announces the preview's.
    EXPECT_EQ(state.loadBiases.burstRiskBoost, 0);
    EXPECT_GT(state.systemPreview.loadBiases.burstRiskBoost, 0.12);
    EXPECT_TRUE(state.systemPreview.loadBiases.burstBoostActive);
    EXPECT_TRUE(h.eventsContaining("Burst pre-cooling").empty());
}

TEST(ControlLoopPreview, LeavingSystemModeClearsThePreviewAndComingBackStartsItAfresh) {
    LoopHarness h;
    h.tick();
    h.tick(critical(h));
    ASSERT_EQ(h.loop.inspect().systemPreview.authorityState, ControlAuthorityState::ordax);

    // The command itself clears the preview, and the tick after it does not compute a new one
    // outside system mode.
    h.loop.setMode(ControlMode::quiet);
    EXPECT_FALSE(h.loop.systemPreviewDecision());
    h.tick();
    EXPECT_FALSE(h.loop.systemPreviewDecision());

    h.loop.setMode(ControlMode::systemAuto);
    // Read before a tick has run, so this is the state the mode change leaves: the takeover from
    // before is forgotten, not resumed.
    const auto fresh = h.loop.inspect().systemPreview;
    EXPECT_EQ(fresh.authorityState, ControlAuthorityState::system);
    EXPECT_FALSE(fresh.lastDecision);
    EXPECT_FALSE(fresh.lastSample);
    EXPECT_EQ(fresh.hybrid, HybridAuthorityState{});
    h.tick();
    EXPECT_EQ(h.loop.systemPreviewDecision()->reason, hybrid_reason::systemBaseline);
}

TEST(ControlLoopPreview, ThePreviewKeepsItsOwnWindowAndParametersFromTheFansAsItSeesThem) {
    LoopHarness h;
    h.tick();
    auto estimators = h.loop.inspect().estimators;
    EXPECT_EQ(estimators.systemPreviewContextWindow.size(), 1u);
    // One entry derives nothing; the preview then decides with the live record.
    EXPECT_FALSE(estimators.systemPreviewAdaptiveControllerParameters);
    // Two entries are enough to derive parameters, and the source text shows that they came from
    // the window.
    h.tick();
    estimators = h.loop.inspect().estimators;
    EXPECT_EQ(estimators.systemPreviewContextWindow.size(), 2u);
    ASSERT_TRUE(estimators.systemPreviewAdaptiveControllerParameters);
    EXPECT_EQ(estimators.systemPreviewAdaptiveControllerParameters->source,
              "runtime_context_derived_v2");

    // While the preview holds the fans its window sees them at its command;
    // the live window sees them where they really run.
    h.tick(critical(h));
    ASSERT_EQ(h.loop.inspect().systemPreview.authorityState, ControlAuthorityState::ordax);
    const auto command = h.loop.inspect().systemPreview.lastDecision;
    ASSERT_TRUE(command);
    // The command of the critical tick shows up in the sample of the next one, hence this extra
    // tick: 1 + 1 + 1 + 1 = 4 entries in both windows.
    h.tick();
    estimators = h.loop.inspect().estimators;
    EXPECT_EQ(estimators.contextWindow.size(), 4u);
    EXPECT_EQ(estimators.systemPreviewContextWindow.size(), 4u);
    // The live window still has 2000, where the fans really run, so the preview's command has not
    // leaked into it.
    EXPECT_DOUBLE_EQ(estimators.contextWindow.back().fanActualRPMMax, 2000);
    EXPECT_GE(estimators.systemPreviewContextWindow.back().fanActualRPMMax,
              *std::max_element(command->clampedRPM.begin(), command->clampedRPM.end()));
    EXPECT_GT(estimators.systemPreviewContextWindow.back().fanActualRPMMax, 2000);

    // A mode change starts the preview's window afresh; it fills in every mode.
    h.loop.setMode(ControlMode::quiet);
    estimators = h.loop.inspect().estimators;
    EXPECT_TRUE(estimators.systemPreviewContextWindow.empty());
    EXPECT_FALSE(estimators.systemPreviewAdaptiveControllerParameters);
    // The live window keeps its four entries; the mode change empties the preview's window alone.
    EXPECT_EQ(estimators.contextWindow.size(), 4u);
    // Two ticks in quiet fill the preview's window and derive its parameters again, yet no preview
    // decision is made in that mode.
    h.ticks(2);
    estimators = h.loop.inspect().estimators;
    EXPECT_EQ(estimators.systemPreviewContextWindow.size(), 2u);
    EXPECT_TRUE(estimators.systemPreviewAdaptiveControllerParameters);
    EXPECT_FALSE(h.loop.systemPreviewDecision());
}

TEST(ControlLoopPreview, AnExternalCooldownComputesNoPreview) {
    LoopHarness h;
    h.tick();
    // Makes sure a preview exists first, so that its absence after the cooldown tick is a change.
    // The mode is still system, so the cooldown is what suppresses it.
    ASSERT_TRUE(h.loop.systemPreviewDecision());
    h.loop.setExternalCooldownMaxFans(true);
    h.tick();
    EXPECT_FALSE(h.loop.systemPreviewDecision());
}

}  // namespace
}  // namespace ordax
