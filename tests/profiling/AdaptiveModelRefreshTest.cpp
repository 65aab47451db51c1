/*
 * Drives the refresh that follows a profiling run and checks what it returns, stores and logs. A
 * test scripts captures with a chosen load, fan response and throttling, may store a model as the
 * one in use, calls refresh for one run, then reads the tables back and searches the events. The
 * run's outcome and context snapshot are written before any training. Below three runs the refresh
 * ends as a warm-up; from three on, candidates are scored and the result is an activation,
 * promotion, retention, rollback or rejection by the guardrails. The returned model, the stored
 * pointer and the row statuses have to agree afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RefreshDatabase.hpp"
#include "learning/LearnedStateStore.hpp"
#include "learning/PromotionGates.hpp"

namespace ordax {
namespace {

using test::CaptureScript;

// Fans driven ever harder as the load rises, with a little alternation: the
// fitted curves become even ramps that sit too low at their threshold, which
// the guardrails refuse.
const CaptureScript kEvenRampFans{.appliedFraction =
                                      [](double share) {
                                          // The parity of share * 80 flips the offset at each
                                          // eightieth of the range. A share of 0.5 gives 40, even,
                                          // so 0.2 + 0.35 - 0.03 = 0.52; a share of 0.52 gives 41,
                                          // odd, so 0.2 + 0.364 + 0.03 = 0.594. For shares from 0
                                          // to 1 the result stays between 0.17 and 0.93, inside
                                          // the range of a fraction.
                                          return 0.2 + 0.7 * share +
                                                 (static_cast<int>(share * 80) % 2 ? 0.03 : -0.03);
                                      },
                                  .controlRisk = 0.02};

// A steady load with the fans near full: every candidate keeps them pinned
// while it sees little risk.
const CaptureScript kPinnedFans{
    .steady = true,
    .appliedFraction = [](double share) { return static_cast<int>(share * 80) % 2 ? 0.9 : 1.0; },
    .controlRisk = 0.99};

// A model that never warns: no risk reaches 1.
AdaptiveLeadModel blindModel() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.warningThreshold = 1.0;
    return model;
}

// A valid model that drives the fans near full from low risk on.
AdaptiveLeadModel pinningModel() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.warningThreshold = 0.99;
    // Each knot pairs a risk with a fan fraction. Both rise from knot to knot and the risks span 0
    // to 1, so the guardrails let this model stay in use, unlike the single-knot curve of a later
    // test, which gets its model quarantined.
    model.fanCurveKnots = {{0, 0.2}, {0.3, 0.92}, {0.6, 0.95}, {1, 1}};
    return model;
}

// The helpers read the tables directly instead of trusting the returned result, so a test can tell
// a value that was only reported from one that was really stored.
class AdaptiveModelRefreshTest : public test::RefreshDatabase {
  protected:
    // Gives nullopt when the run has no outcome row, which keeps that case apart from a row full
    // of zeros. The column numbers below follow the order of the SELECT list, so a column added in
    // the middle shifts all those after it.
    std::optional<RunOutcomeExportRow> outcome(std::int64_t runID) {
        SQLiteStatement query = db.prepareChecked(
            "SELECT throttle_count_confirmed, throttle_count_likely, fan_cost, lead_time_ms, "
            "model_id_used, pinning_indicator, context_id_used, banding_index, "
            "dominant_band_pct, same_step_ratio FROM run_outcomes WHERE run_id = ?");
        // SQLite counts bound parameters from 1 but result columns from 0.
        query.bindInt64(1, runID);
        if (query.step() != SQLiteStatement::Step::row) {
            return std::nullopt;
        }
        // The model and context ids are read as optionals because NULL has a meaning of its own:
        // no model was in use, or no snapshot is linked. Reading them as plain integers would turn
        // NULL into 0.
        return RunOutcomeExportRow{.runID = runID,
                                   .throttleCountConfirmed = query.columnInt64(0),
                                   .throttleCountLikely = query.columnInt64(1),
                                   .fanCost = query.columnDouble(2),
                                   .leadTimeMs = query.columnDouble(3),
                                   .modelIDUsed = query.optionalInt64(4),
                                   .pinningIndicator = query.columnDouble(5),
                                   .contextIDUsed = query.optionalInt64(6),
                                   .bandingIndex = query.columnDouble(7),
                                   .dominantBandPct = query.columnDouble(8),
                                   .sameStepRatio = query.columnDouble(9)};
    }

    // Builds a new store and an empty cache on each call, so nothing held over from the refresh or
    // an earlier call can stand in for what the database contains.
    AdaptiveParameterState storedParameters() {
        StrictGPUClockFloor::Cache cache;
        return LearnedStateStore(db, key, *clock).latestAdaptiveParameterState(cache);
    }

    // Expects the id of a stored model, as the result of the step is not looked at. A NULL reason
    // comes back as nullopt.
    std::optional<std::string> note(std::int64_t modelID) {
        SQLiteStatement query =
            db.prepareChecked("SELECT quarantine_reason FROM adaptive_models WHERE id = ?");
        query.bindInt64(1, modelID);
        query.step();
        return query.optionalText(0);
    }

    // Returns the raw text and not a decoded value, so that a comparison before and after a
    // refresh notices any rewrite of the column. The id must belong to a stored model.
    std::string storedMetricsJSON(std::int64_t modelID) {
        SQLiteStatement query =
            db.prepareChecked("SELECT metrics_json FROM adaptive_models WHERE id = ?");
        query.bindInt64(1, modelID);
        query.step();
        return query.columnText(0);
    }

    // Copies the matches in the order of the snapshot, so that tests can check how many events of
    // a type there were as well as their text.
    std::vector<RuntimeEvent> eventsOfType(RuntimeEventType type) {
        std::vector<RuntimeEvent> found;
        for (const RuntimeEvent& event : events.snapshot()) {
            if (event.type == type) {
                found.push_back(event);
            }
        }
        return found;
    }
};

TEST_F(AdaptiveModelRefreshTest, ARunThatHasNotEndedChangesNothing) {
    // The capture is left open, and refresh has to return before its first write. That is why all
    // four tables and the event log are checked for being empty.
    const std::int64_t open = capture({.ends = false});
    const AdaptiveModelRefreshResult result = refresh(open);
    EXPECT_EQ(result,
              (AdaptiveModelRefreshResult{false, false, std::nullopt, std::nullopt,
                                          "Adaptive model update skipped: run not complete"}));
    EXPECT_EQ(count("run_outcomes"), 0);
    EXPECT_EQ(count("context_snapshots"), 0);
    EXPECT_EQ(count("adaptive_models"), 0);
    EXPECT_EQ(count("adaptive_parameter_state"), 0);
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(AdaptiveModelRefreshTest, AnUnknownRunFailsWithRunNotFound) {
    // Caught by hand instead of with EXPECT_THROW because the kind and the run id carried by the
    // error are checked too.
    try {
        refresh(404);
        FAIL() << "no error";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::runNotFound);
        EXPECT_EQ(error.runID(), 404);
    }
}

TEST_F(AdaptiveModelRefreshTest, WarmsUpOnTwoRunsWithoutAModel) {
    // Run ids start at 1 in the new database, so the second capture is run 2. Two runs are one
    // short of the three that training needs.
    captures(2, {.throttles = true});
    const AdaptiveModelRefreshResult result = refresh(2);

    EXPECT_EQ(result, (AdaptiveModelRefreshResult{false, false, std::nullopt, std::nullopt,
                                                  "Adaptive model warm-up 2/3 runs"}));
    EXPECT_TRUE(hasEvent("Adaptive model warm-up 2/3 runs"));
    EXPECT_FALSE(hasEventStartingWith("Fan pinning indicator"));

    const auto row = outcome(2);
    ASSERT_TRUE(row);
    // With no model in use there is nothing to score, so the id is NULL and the fan cost, lead
    // time and pinning stay 0. The throttle counts come from the capture itself and are filled in
    // all the same.
    EXPECT_EQ(row->modelIDUsed, std::nullopt);
    EXPECT_EQ(row->fanCost, 0);
    EXPECT_EQ(row->leadTimeMs, 0);
    EXPECT_EQ(row->pinningIndicator, 0);
    EXPECT_EQ(row->throttleCountConfirmed, 2);  // two sagging stretches of the GPU clock
    EXPECT_EQ(row->throttleCountLikely, 0);
    EXPECT_EQ(row->contextIDUsed, 1);
    EXPECT_EQ(count("context_snapshots"), 1);
    EXPECT_EQ(count("throttle_boundary_history"), 1);
    ASSERT_EQ(eventsOfType(RuntimeEventType::boundaryUpdated).size(), 1u);
    EXPECT_TRUE(eventsOfType(RuntimeEventType::boundaryUpdated)[0].message.starts_with(
        "Adaptive boundary updated from run 2: P10 "));

    // Parameters learnt from the two runs with the default model's curve.
    const AdaptiveParameterState stored = storedParameters();
    ASSERT_TRUE(stored.params);
    ASSERT_TRUE(stored.normalizers);
    EXPECT_EQ(stored.params->fanCurveKnots, Defaults::defaultAdaptiveModel().fanCurveKnots);
    EXPECT_EQ(stored.params->source, "profiling_refresh");
    // Each scripted capture contributes 160 samples, and both runs are used, not only the
    // refreshed one.
    EXPECT_EQ(stored.normalizers->sampleCount, 2 * 160);
    EXPECT_EQ(count("adaptive_models"), 0);
}

TEST_F(AdaptiveModelRefreshTest, RefreshingARunAgainReplacesItsOutcomeAndAddsASnapshot) {
    captures(2);
    refresh(2);
    const auto first = outcome(2);
    refresh(2);
    // The outcome is kept once per run and overwritten, while snapshots and boundaries are a
    // history that grows with each refresh.
    EXPECT_EQ(count("run_outcomes"), 1);
    EXPECT_EQ(count("context_snapshots"), 2);
    EXPECT_EQ(count("throttle_boundary_history"), 2);
    const auto second = outcome(2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->contextIDUsed, 2);
    // The new outcome points at the second snapshot, so that id is evened out first. The other
    // fields must then match exactly, which shows that scoring the same run twice gives the same
    // numbers.
    RunOutcomeExportRow same = *second;
    same.contextIDUsed = first->contextIDUsed;
    EXPECT_EQ(same, *first);
}

TEST_F(AdaptiveModelRefreshTest, AWarmUpScoresTheModelInUseOnTheRun) {
    // The model is stored before the refresh, so even a single run, still in warm-up, has
    // something to be scored against. Compare the warm-up without a model, where the same fields
    // are 0 and no pinning event appears.
    const std::int64_t modelID = storeModel(Defaults::defaultAdaptiveModel());
    const std::int64_t run = capture({.throttles = true});
    const AdaptiveModelRefreshResult result = refresh(run);

    EXPECT_EQ(result.activeModelID, modelID);
    EXPECT_EQ(result.activeModel, Defaults::defaultAdaptiveModel());
    EXPECT_EQ(result.message, "Adaptive model warm-up 1/3 runs");
    const auto row = outcome(run);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->modelIDUsed, modelID);
    EXPECT_GT(row->fanCost, 0);
    EXPECT_GT(row->leadTimeMs, 0);
    EXPECT_TRUE(hasEvent("Fan pinning indicator: 0% (run 1)"));
}

TEST_F(AdaptiveModelRefreshTest, APointerToAMissingModelStillNamesTheModelUsed) {
    // The pointer is set to 77 without a row of that id. The id is still reported and recorded in
    // the outcome, while the model itself stays nullopt.
    registry().setActiveModelState(77);
    captures(2);
    const AdaptiveModelRefreshResult warm = refresh(2);
    EXPECT_EQ(warm.activeModelID, 77);
    EXPECT_EQ(warm.activeModel, std::nullopt);
    EXPECT_EQ(outcome(2)->modelIDUsed, 77);

    // With enough runs a first model is activated; nothing is done to row 77.
    capture({});
    // The third run ends the warm-up. The pointer moves from 77 to the new model, and the single
    // row in adaptive_models shows that none was made up for 77.
    const AdaptiveModelRefreshResult first = refresh(3);
    EXPECT_TRUE(first.promoted);
    EXPECT_NE(first.activeModelID, 77);
    EXPECT_EQ(pointer(), first.activeModelID);
    EXPECT_EQ(count("adaptive_models"), 1);
}

TEST_F(AdaptiveModelRefreshTest, AModelInUseThatFailsTheGuardrailsIsReplacedBeforeTheRunIsScored) {
    AdaptiveLeadModel broken = Defaults::defaultAdaptiveModel();
    // A curve with one knot fails the guardrails. This check also applies during warm-up, as only
    // one run is captured here.
    broken.fanCurveKnots = {{0.5, 0.5}};
    const std::int64_t brokenID = storeModel(broken);
    capture({});
    const AdaptiveModelRefreshResult result = refresh(1);
    EXPECT_EQ(status(brokenID), "quarantined");
    ASSERT_TRUE(result.activeModelID);
    EXPECT_NE(*result.activeModelID, brokenID);
    // The outcome names the replacement, so the swap has to happen before scoring; otherwise the
    // run would be credited to a quarantined model.
    EXPECT_EQ(outcome(1)->modelIDUsed, result.activeModelID);
    EXPECT_EQ(eventsOfType(RuntimeEventType::modelQuarantined).size(), 1u);
}

TEST_F(AdaptiveModelRefreshTest, ActivatesTheTopCandidateWhenNoModelIsInUse) {
    captures(3, {.throttles = true});
    const AdaptiveModelRefreshResult result = refresh(3);

    ASSERT_TRUE(result.promoted);
    EXPECT_FALSE(result.rolledBack);
    ASSERT_TRUE(result.activeModelID && result.activeModel);
    // The pointer, the row's status and the returned id are stored or passed on separately, so
    // each is checked for naming the same model.
    EXPECT_EQ(pointer(), result.activeModelID);
    EXPECT_EQ(status(*result.activeModelID), "active");
    // An ordinary activation leaves no note, in contrast to the fallback in the next test, which
    // records why the challenger was refused.
    EXPECT_EQ(note(*result.activeModelID), std::nullopt);
    EXPECT_EQ(registry().adaptiveModel(*result.activeModelID), result.activeModel);
    // The stored model carries its score on the training runs.
    EXPECT_EQ(result.activeModel->trainedRunIDs, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_LT(result.activeModel->metrics.objectiveScore, 1000);
    const std::string name = result.activeModel->predictorName;
    EXPECT_EQ(result.message, "Activated initial adaptive predictor: " + name);
    EXPECT_TRUE(hasEvent("Activated initial adaptive predictor: " + name + " [" +
                         PromotionGates::metricsSummary(result.activeModel->metrics) + "]"));
    EXPECT_TRUE(hasEventStartingWith("Adaptive evaluator scorecard: "));
    EXPECT_TRUE(hasEvent("Adaptive evaluator top candidate: " + name + " [" +
                         PromotionGates::metricsSummary(result.activeModel->metrics) + "]"));
    // Parameters learnt for the new model.
    EXPECT_EQ(storedParameters().params->fanCurveKnots, result.activeModel->fanCurveKnots);
}

TEST_F(AdaptiveModelRefreshTest, ActivatesTheDefaultWhenTheTopCandidateFailsTheGuardrails) {
    captures(3, kEvenRampFans);
    const AdaptiveModelRefreshResult result = refresh(3);

    ASSERT_TRUE(result.promoted);
    ASSERT_TRUE(result.activeModelID && result.activeModel);
    AdaptiveLeadModel fallback = Defaults::defaultAdaptiveModel();
    // Full equality with the default plus the run ids means that the fallback is stored without a
    // score or any other change from the refresh.
    fallback.trainedRunIDs = {1, 2, 3};
    EXPECT_EQ(*result.activeModel, fallback);
    EXPECT_EQ(registry().adaptiveModel(*result.activeModelID), fallback);
    // The quarantine_reason column also serves as a note on a model that is active: it tells why
    // the challenger was refused, not that this row is quarantined.
    EXPECT_EQ(note(*result.activeModelID),
              "bootstrap challenger rejected: high-flat plateau across fan curve");
    EXPECT_EQ(pointer(), result.activeModelID);
    EXPECT_EQ(result.message,
              "Adaptive challenger rejected by guardrails; activated fallback predictor");
    EXPECT_TRUE(hasEvent(result.message));
    EXPECT_TRUE(storedParameters().params);
}

TEST_F(AdaptiveModelRefreshTest, PromotesACandidateThatWarnsWhereTheModelInUseNeverDoes) {
    // With a threshold of 1.0 the incumbent misses the throttling in all three runs, so a
    // candidate with a miss rate of 0 has a clear advantage.
    const std::int64_t incumbent = storeModel(blindModel());
    captures(3, {.throttles = true});
    const AdaptiveModelRefreshResult result = refresh(3);

    ASSERT_TRUE(result.promoted);
    ASSERT_TRUE(result.activeModelID && result.activeModel);
    // The replaced model becomes "previous", the status of the model that the rollback test
    // returns to.
    EXPECT_EQ(status(incumbent), "previous");
    EXPECT_EQ(status(*result.activeModelID), "active");
    EXPECT_EQ(pointer(), result.activeModelID);
    EXPECT_EQ(registry().adaptiveModel(*result.activeModelID), result.activeModel);
    EXPECT_EQ(result.activeModel->metrics.missRate, 0);
    EXPECT_EQ(result.message, "Promoted adaptive predictor: " + result.activeModel->predictorName);
    EXPECT_TRUE(hasEventStartingWith(result.message + " [obj "));
    EXPECT_EQ(storedParameters().params->fanCurveKnots, result.activeModel->fanCurveKnots);
}

TEST_F(AdaptiveModelRefreshTest, AWinningChallengerThatFailsTheGuardrailsChangesNothing) {
    // The incumbent has to be poor enough for the challenger to win the comparison. Only then does
    // the refresh reach the guardrail check that this test is about; a losing challenger would end
    // in "retained" instead.
    const std::int64_t incumbent = storeModel(pinningModel());
    captures(3, kEvenRampFans);
    const AdaptiveModelRefreshResult result = refresh(3);

    const std::string message =
        "Adaptive challenger rejected by guardrails: high-flat plateau across fan curve";
    EXPECT_EQ(result,
              (AdaptiveModelRefreshResult{false, false, incumbent, pinningModel(), message}));
    EXPECT_TRUE(hasEvent(message));
    EXPECT_EQ(status(incumbent), "active");
    EXPECT_EQ(count("adaptive_models"), 1);
    // A refusal here also skips learning parameters, whereas a refresh that retains its model
    // after a lost comparison does store them.
    EXPECT_EQ(count("adaptive_parameter_state"), 0);
}

TEST_F(AdaptiveModelRefreshTest, RetainsTheModelInUseAgainstAChallengerThatPinsTheFans) {
    const std::int64_t incumbent = storeModel(Defaults::defaultAdaptiveModel());
    // Read before the refresh, since the refresh scores the incumbent again and the stored text
    // must survive that.
    const std::string metricsBefore = storedMetricsJSON(incumbent);
    captures(3, kPinnedFans);
    const AdaptiveModelRefreshResult result = refresh(3);

    EXPECT_EQ(result,
              (AdaptiveModelRefreshResult{false, false, incumbent, Defaults::defaultAdaptiveModel(),
                                          "Adaptive predictor retained: mixed-feature"}));
    const auto pinning = eventsOfType(RuntimeEventType::promotionRejectedPinning);
    ASSERT_EQ(pinning.size(), 1u);
    EXPECT_EQ(pinning[0].message, "Promotion rejected: pinning risk");
    EXPECT_TRUE(hasEventStartingWith("Adaptive predictor retained: mixed-feature [incumbent obj "));
    // Its fresh score is reported, never stored.
    EXPECT_EQ(storedMetricsJSON(incumbent), metricsBefore);
    EXPECT_EQ(count("adaptive_models"), 1);
    EXPECT_TRUE(storedParameters().params);
}

TEST_F(AdaptiveModelRefreshTest, RollsBackWhenTheModelInUseCostsMoreFanThanBefore) {
    AdaptiveLeadModel earlier = Defaults::defaultAdaptiveModel();
    // The two models differ in name only, so the name is what shows which of them the rollback
    // returned.
    earlier.predictorName = "power-dominant";
    const std::int64_t previous = storeModel(earlier, AdaptiveModelStatus::previous);
    const std::int64_t incumbent = storeModel(Defaults::defaultAdaptiveModel());
    const auto runs = captures(3, kPinnedFans);
    // The rollback check compares outcomes of the model in use, so this one must exist before the
    // refresh. Run 2 gets a fan cost of 0.001, and refreshing run 3 then adds a much higher one
    // from the pinned fans.
    priorOutcome(runs[1], incumbent, 0, 0.001);  // the newest outcome costs far more fan

    const AdaptiveModelRefreshResult result = refresh(3);
    EXPECT_EQ(result, (AdaptiveModelRefreshResult{
                          false, true, previous, earlier,
                          "Rolled back to previous adaptive predictor: power-dominant"}));
    // A rollback leaves the model it drops "inactive", not "previous" as a promotion does.
    EXPECT_EQ(status(incumbent), "inactive");
    EXPECT_EQ(status(previous), "active");
    EXPECT_EQ(pointer(), previous);
    EXPECT_TRUE(
        hasEvent("Adaptive rollback trigger: fan cost regression without miss improvement"));
    EXPECT_TRUE(hasEvent("Rolled back to previous adaptive predictor: power-dominant [" +
                         PromotionGates::metricsSummary(earlier.metrics) + "]"));
    EXPECT_EQ(storedParameters().params->fanCurveKnots, earlier.fanCurveKnots);
}

TEST_F(AdaptiveModelRefreshTest, ARollbackReasonWithoutAPreviousModelKeepsTheModelInUse) {
    const std::int64_t incumbent = storeModel(Defaults::defaultAdaptiveModel());
    // Same runs and same cheap earlier outcome as in the rollback test, but no model with the
    // status "previous" is stored.
    const auto runs = captures(3, kPinnedFans);
    priorOutcome(runs[1], incumbent, 0, 0.001);

    const AdaptiveModelRefreshResult result = refresh(3);
    EXPECT_FALSE(result.rolledBack);
    EXPECT_EQ(result.message, "Adaptive predictor retained: mixed-feature");
    EXPECT_EQ(status(incumbent), "active");
    EXPECT_EQ(pointer(), incumbent);
    // The trigger is logged only when there is a model to return to, so the log never announces a
    // rollback that did not take place.
    EXPECT_FALSE(hasEventStartingWith("Adaptive rollback trigger"));
}

TEST_F(AdaptiveModelRefreshTest, ATrainingFailureKeepsWhatWasWrittenBefore) {
    // Three runs are needed here, because a warm-up would end before it tries to store a new
    // model.
    captures(3);
    failWritesTo("adaptive_models");
    EXPECT_THROW(refresh(3), ProfilingServiceError);
    // The outcome and the snapshot remain although the refresh threw, so these writes are not
    // undone together with the failed training step.
    EXPECT_EQ(count("run_outcomes"), 1);
    EXPECT_EQ(count("context_snapshots"), 1);
}

TEST_F(AdaptiveModelRefreshTest, AnOutcomeThatCannotBeStoredFailsWithItsStep) {
    // One run is enough, since the outcome is stored during warm-up as well.
    captures(1);
    failWritesTo("run_outcomes");
    try {
        refresh(1);
        FAIL() << "no error";
    } catch (const ProfilingServiceError& error) {
        // The message joins the service's prefix, the step that failed and the database's own
        // text, here the "boom" of the forced failure.
        EXPECT_EQ(std::string(error.what()),
                  "Profiling database error: failed to commit run outcome: boom");
    }
}

}  // namespace
}  // namespace ordax
