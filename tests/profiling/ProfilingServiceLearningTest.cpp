/*
 * Feeds captured runs to the profiling service and checks what it learns from them, stores and
 * reads back. A capture starts a run, writes samples and fan commands through the live store while
 * a controllable clock moves on, and ends the run; a refresh then works on the recorded rows.
 * Service, clock, database connection and machine key come from the RefreshDatabase base. Rows
 * filed under a second machine show that reads keep to their own key, and the remaining tests
 * cover first start, caching and failures.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RefreshDatabase.hpp"
#include "learning/LearnedStateStore.hpp"
#include "store/SQLiteStore.hpp"

namespace ordax {
namespace {

using test::CaptureScript;

class ProfilingServiceLearningTest : public test::RefreshDatabase {
  protected:
    // A capture as the application makes one: the service starts the run, the
    // live store records a sample every quarter second and a fan command every
    // half second as the clock moves on, and the service ends the run.
    std::int64_t liveCapture(const CaptureScript& script) {
        // The store uses the same file and clock as the service. Being local, it is gone when this
        // function returns, so callers refresh from a capture that is no longer being written.
        SQLiteStore store(path, clock);
        const std::int64_t runID =
            service.startRun(ProfilingScenario::mixedStress, script.mode, "capture");
        // Taken once before the loop, because each sample is computed from the start of the run
        // and its index.
        const Date start = clock->now();
        for (int i = 0; i < script.sampleCount(); ++i) {
            store.writeSample(script.sample(i, start), script.mode);
            // Even indexes carry a command: samples 0, 2 and 4 belong to commands 0, 1 and 2, so
            // 160 samples give 80 commands.
            if (i % 2 == 0) {
                const double rpm = script.appliedRPM(i / 2);
                ControlDecision decision;
                decision.mode = script.mode;
                // Both fans get the same speed, and requested and clamped values are equal, so the
                // event shows no limiting.
                decision.requestedRPM = {rpm, rpm};
                decision.clampedRPM = {rpm, rpm};
                decision.reason = "Steady state";
                decision.risk = script.controlRisk;
                store.writeControlEvent(decision, runID, {}, std::nullopt);
            }
            // Advancing after the write puts sample 0 at the start itself and the last sample a
            // quarter second before the run ends.
            clock->advance(Seconds(0.25));
        }
        service.endRun(runID);
        // Leaves a minute between this run and whatever is recorded next, which the timestamps
        // expected further down count on.
        clock->advance(Seconds(60));
        return runID;
    }

    // Rows of learnt state filed under another machine, newer than any of ours.
    void otherMachinesState() {
        LearnedStateStore other(db, "mac99,1", *clock);
        // An hour's advance makes these rows the newest in their tables. A read that ignored the
        // machine key would return them, and the 99 degrees would give it away.
        clock->advance(Seconds(3600));
        ControlContextSnapshot snapshot;
        snapshot.quiescentSoCTempC = 99;
        other.insertContextSnapshot(1, snapshot);
        ThrottleBoundaryEstimate estimate;
        estimate.meanTempC = 99;
        other.insertThrottleBoundaryHistory(1, estimate);
        other.upsertAdaptiveParameterState(storedParameters(0.5, 3.0), AdaptiveNormalizerState{});
    }

    static AdaptiveControllerParameters storedParameters(double floorRatio, double multiplier) {
        AdaptiveControllerParameters params;
        params.strictGPUClockFloorRatio = floorRatio;
        params.lowLoadRampDownMultiplier = multiplier;
        // The same source text that a refresh leaves in the parameters it stores.
        params.source = "profiling_refresh";
        return params;
    }

    // Busy samples of 1000 … 1110 MHz: the floor ratio learnt from them is the
    // lower quartile of the clock-to-peak ratios, 1020 / 1110.
    static constexpr double kLearntFloor = 1020.0 / 1110.0;
    void throttleFreeCorpus() {
        // The twelve clocks come from i = 0 to 11, the highest being 1110. The expected ratio is
        // 1020 / 1110, about 0.919.
        throttleFreeRuns([](int i) { return 1000.0 + 10 * i; });
    }
};

TEST_F(ProfilingServiceLearningTest, ThreeCapturedRunsActivateAFirstModelThatStartUpReadsBack) {
    // Refreshed after each capture, as the application does.
    std::vector<AdaptiveModelRefreshResult> results;
    // The third script lasts 50 seconds, which at four samples a second makes 200, while the other
    // two give 160 each. The different lengths show up in the timestamps and sample count checked
    // below.
    for (const CaptureScript& script :
         {CaptureScript{.throttles = true}, CaptureScript{.throttles = true, .steady = true},
          CaptureScript{.throttles = true, .seconds = 50}}) {
        results.push_back(service.refreshAdaptiveModel(liveCapture(script), baseline));
    }
    // The first two refreshes only report progress, since a model needs three runs.
    EXPECT_EQ(results[0].message, "Adaptive model warm-up 1/3 runs");
    EXPECT_EQ(results[1].message, "Adaptive model warm-up 2/3 runs");
    const AdaptiveModelRefreshResult& first = results[2];
    // These have to be ASSERTs, because the lines that follow dereference both optionals.
    ASSERT_TRUE(first.promoted);
    ASSERT_TRUE(first.activeModelID && first.activeModel);
    EXPECT_EQ(first.activeModel->trainedRunIDs, (std::vector<std::int64_t>{1, 2, 3}));

    // The registry holds the one model, active and pointed at under this machine's key.
    SQLiteStatement rows =
        db.prepareChecked("SELECT id, machine_key, status, quarantine_reason FROM adaptive_models");
    ASSERT_EQ(rows.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(rows.columnInt64(0), *first.activeModelID);
    EXPECT_EQ(rows.columnText(1), key);
    EXPECT_EQ(rows.columnText(2), "active");
    EXPECT_EQ(rows.optionalText(3), std::nullopt);
    // A second step without a row shows that the table holds exactly one model.
    EXPECT_NE(rows.step(), SQLiteStatement::Step::row);
    SQLiteStatement pointers =
        db.prepareChecked("SELECT machine_key, active_model_id FROM active_model_state");
    ASSERT_EQ(pointers.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(pointers.columnText(0), key);
    EXPECT_EQ(pointers.columnInt64(1), *first.activeModelID);
    EXPECT_NE(pointers.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(count("run_outcomes"), 3);

    // At the next start the application reads back what the refresh stored.
    otherMachinesState();
    EXPECT_EQ(service.activeAdaptiveModel(), first.activeModel);
    EXPECT_EQ(service.activeAdaptiveModelID(), first.activeModelID);
    EXPECT_EQ(count("adaptive_models"), 1) << "a sound model is read without repair";

    // The newest boundary and context are those of the third run, stamped with its last sample.
    const Date lastSampleOfThirdRun =
        dateFromUnixSeconds(1'750'000'000.0 + 40 + 60 + 40 + 60 + 49.75);
    const auto boundary = service.latestThrottleBoundaryEstimate();
    ASSERT_TRUE(boundary);
    EXPECT_EQ(boundary->updatedAt, lastSampleOfThirdRun);
    const auto context = service.latestControlContextSnapshot();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->updatedAt, lastSampleOfThirdRun);
    EXPECT_GT(context->quiescentSoCTempC, 0);

    const AdaptiveParameterState state = service.latestAdaptiveParameterState();
    ASSERT_TRUE(state.params && state.normalizers);
    EXPECT_EQ(state.params->fanCurveKnots, first.activeModel->fanCurveKnots);
    EXPECT_EQ(state.params->source, "profiling_refresh");
    // The normalizers have counted the samples of all three runs, 520 in total, not only those of
    // the latest.
    EXPECT_EQ(state.normalizers->sampleCount, (160 + 160 + 200));
}

TEST_F(ProfilingServiceLearningTest, RefreshingAnUnknownRunFailsWithRunNotFoundAndWritesNothing) {
    // With one finished run in the database, the failure must come from the unknown id and not
    // from a lack of data.
    liveCapture({});
    try {
        service.refreshAdaptiveModel(99, baseline);
        FAIL() << "no error";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::runNotFound);
        EXPECT_EQ(error.runID(), 99);
    }
    // The failed refresh must leave no trace, not even an outcome for the run that does exist.
    for (const char* table :
         {"run_outcomes", "context_snapshots", "throttle_boundary_history", "adaptive_models",
          "active_model_state", "adaptive_parameter_state"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
}

TEST_F(ProfilingServiceLearningTest, ARunsModelIsLearntFromItsOwnRowsOnceItHasEnded) {
    const std::int64_t runID = liveCapture({});
    const LearnedModel model = service.deriveModel(runID);
    // The capture's performance cores run from 3800 MHz down to 3200 MHz.
    EXPECT_NE(model.baselinePFreqMHz, Defaults::defaultModel().baselinePFreqMHz);
    EXPECT_GE(model.baselinePFreqMHz, 3200);
    EXPECT_LE(model.baselinePFreqMHz, 3800);

    // Returns nothing when no error is thrown, so a missing failure shows up as a mismatch with
    // the expected kind.
    const auto kindOfFailure =
        [this](std::int64_t id) -> std::optional<ProfilingServiceError::Kind> {
        try {
            service.deriveModel(id);
        } catch (const ProfilingServiceError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOfFailure(99), ProfilingServiceError::Kind::runNotFound);
    // This run exists but is never ended, so it has to be told apart from an unknown id.
    const std::int64_t open =
        service.startRun(ProfilingScenario::mixedStress, ControlMode::quiet, "capture");
    EXPECT_EQ(kindOfFailure(open), ProfilingServiceError::Kind::invalidRunState);
}

TEST_F(ProfilingServiceLearningTest, AFirstStartBootstrapsTheDefaultModelAndHasNoLearntState) {
    otherMachinesState();
    // Counting from here makes the check independent of events that earlier steps may have
    // written.
    const std::vector<std::string> before = eventMessages();

    const std::optional<AdaptiveLeadModel> model = service.activeAdaptiveModel();
    EXPECT_EQ(model, Defaults::defaultAdaptiveModel());
    // Checked fatally because the next line dereferences the pointer to look up the model's
    // status.
    ASSERT_TRUE(pointer());
    EXPECT_EQ(status(*pointer()), "active");
    // The bootstrap must log exactly one event, and the line after this one checks that it is the
    // newest.
    EXPECT_EQ(eventMessages().size(), before.size() + 1);
    EXPECT_EQ(eventMessages().back(),
              "Adaptive model bootstrap applied: activated default mixed-feature predictor");
    // A second start finds the bootstrapped model and writes nothing.
    EXPECT_EQ(service.activeAdaptiveModelID(), pointer());
    EXPECT_EQ(count("adaptive_models"), 1);

    // Another machine's rows are not this machine's state.
    EXPECT_EQ(service.latestThrottleBoundaryEstimate(), std::nullopt);
    EXPECT_EQ(service.latestControlContextSnapshot(), std::nullopt);
    EXPECT_EQ(service.latestAdaptiveParameterState(), AdaptiveParameterState{});
}

TEST_F(ProfilingServiceLearningTest, TheFloorRatioIsLearntOnceAndLearntAgainAfterARefresh) {
    // This first read finds nothing to learn from, and that empty answer is remembered too. The
    // corpus added next therefore stays invisible until a refresh.
    EXPECT_EQ(service.currentStrictGPUClockFloorRatio(), std::nullopt);
    throttleFreeCorpus();
    EXPECT_EQ(service.currentStrictGPUClockFloorRatio(), std::nullopt) << "cached until a refresh";

    // After the refresh the ratio is learnt anew, and the expected value is the one worked out for
    // the corpus.
    service.refreshAdaptiveModel(liveCapture({}), baseline);
    ASSERT_TRUE(service.currentStrictGPUClockFloorRatio());
    EXPECT_DOUBLE_EQ(*service.currentStrictGPUClockFloorRatio(), kLearntFloor);
}

TEST_F(ProfilingServiceLearningTest,
       TheParameterReadRelearnsTheFloorOnlyWhenTheMachineHasParameters) {
    struct Case {
        const char* name;
        bool storedParameters;
        // What the ratio read should give after the parameter read. Without stored parameters the
        // remembered empty answer stays in place although the corpus is there.
        std::optional<double> floorAfterwards;
    };
    for (const Case& c : {Case{"with parameters", true, kLearntFloor},
                          Case{"without parameters", false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // The remembered ratio belongs to the service object, so each case needs a new one. The
        // database is shared, and its rows are cleared below for the same reason.
        ProfilingService fresh(ring, path, clock, machineValues);
        for (const char* table :
             {"adaptive_parameter_state", "run_outcomes", "samples", "profiling_runs"}) {
            db.executeChecked(std::string("DELETE FROM ") + table);
        }
        EXPECT_EQ(fresh.currentStrictGPUClockFloorRatio(), std::nullopt);  // nothing to learn yet
        throttleFreeCorpus();
        if (c.storedParameters) {
            // A ratio never learnt and a multiplier that would speed fans up on ramp-down.
            LearnedStateStore(db, key, *clock)
                .upsertAdaptiveParameterState(storedParameters(0, 0.5), AdaptiveNormalizerState{});
        }

        // This read has to come before the ratio check, because it is what triggers the relearning
        // being tested.
        const AdaptiveParameterState state = fresh.latestAdaptiveParameterState();
        EXPECT_EQ(fresh.currentStrictGPUClockFloorRatio(), c.floorAfterwards);
        EXPECT_EQ(state.params.has_value(), c.storedParameters);
        if (state.params) {
            // The stored ratio of 0 is replaced by the learnt one, and the stored multiplier of
            // 0.5 comes back as 2.0.
            EXPECT_DOUBLE_EQ(state.params->strictGPUClockFloorRatio, kLearntFloor);
            EXPECT_EQ(state.params->lowLoadRampDownMultiplier, 2.0);
        }
    }
}

TEST_F(ProfilingServiceLearningTest, ADatabaseThatCannotOpenFailsTheReadsButNotTheFloorRatio) {
    test::TemporaryDirectory elsewhere;
    // The database's parent is a regular file, so neither the folder nor the file can be created.
    // Constructing the service must still succeed, since that line stands outside any check for
    // exceptions.
    std::ofstream(elsewhere / "blocked") << "a file where the database's folder should be";
    ProfilingService blocked(ring, elsewhere / "blocked" / "ordax.sqlite", clock, machineValues);

    // Wrapping the calls as functions without a result lets one loop try them all, each failing on
    // its own and reported by name.
    const std::vector<std::pair<const char*, std::function<void()>>> reads{
        {"active model", [&] { blocked.activeAdaptiveModel(); }},
        {"active model id", [&] { blocked.activeAdaptiveModelID(); }},
        {"boundary", [&] { blocked.latestThrottleBoundaryEstimate(); }},
        {"context", [&] { blocked.latestControlContextSnapshot(); }},
        {"parameters", [&] { blocked.latestAdaptiveParameterState(); }},
        {"refresh", [&] { blocked.refreshAdaptiveModel(1, baseline); }},
    };
    for (const auto& [name, read] : reads) {
        // Any exception type is accepted; what counts is that the caller learns of the failure.
        EXPECT_ANY_THROW(read()) << name;
    }
    // The ratio is optional, so here an unusable database gives the same empty answer as having
    // nothing to learn from.
    EXPECT_EQ(blocked.currentStrictGPUClockFloorRatio(), std::nullopt);
}

}  // namespace
}  // namespace ordax
