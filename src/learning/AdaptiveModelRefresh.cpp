/*
 * Learns from an ended profiling run and settles which adaptive model is active for the machine. A
 * refresh loads the incumbent, records what the run showed, and then fits and scores candidates on
 * the recent completed runs once there are enough of them. The best candidate becomes the first
 * active model or challenges the incumbent, which ends in promotion, retention or rollback.
 * Controller parameters are learnt last, from the same runs and the model that came out active.
 * The steps share one connection and the loaded incumbent, so their order matters.
 */
#include "learning/AdaptiveModelRefresh.hpp"

#include <algorithm>
#include <limits>

#include "learning/AdaptiveModelRegistry.hpp"
#include "learning/AdaptiveModelValidation.hpp"
#include "learning/CandidateEvaluation.hpp"
#include "learning/CandidateTemplates.hpp"
#include "learning/ControllerParameters.hpp"
#include "learning/FanCommandBanding.hpp"
#include "learning/FanCurveFit.hpp"
#include "learning/LabelledRun.hpp"
#include "learning/LearnedControlState.hpp"
#include "learning/LearnedStateStore.hpp"
#include "learning/LearningStatements.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/PromotionGates.hpp"
#include "shared/Defaults.hpp"
#include "shared/NumberText.hpp"

namespace ordax::AdaptiveModelRefresh {

namespace {

using LearningTerms::wholeNumberText;
using PromotionGates::metricsSummary;

constexpr double kBandingIndexAlarm = 0.5;
constexpr double kDominantBandAlarm = 0.45;

std::string percentText(double fraction) {
    return wholeNumberText(fraction * 100);
}

// The separator is left out while the text is still empty, so empty leading parts leave no trace:
// "", "a", "b" joined with "; " give "a; b".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

// The window must have an end, since it is dereferenced here; both callers check that first.
// Samples are picked by time alone, throttle rows by run alone and control rows by both.
RunDataset readEndedRun(std::int64_t runID, const RunWindow& window,
                        AdaptiveRefreshService& service) {
    RunDataset run;
    run.runID = runID;
    run.rows = service.sampleRows(window.startedAt, *window.endedAt);
    run.throttleRows = service.throttleRows(runID);
    run.controlRows = service.controlRows(runID, window.startedAt, *window.endedAt);
    return run;
}

// Refreshing the same run again replaces its row instead of adding a second one, so the outcome
// reflects the latest evaluation of the run.
void upsertRunOutcome(const SQLiteConnection& db, const RunOutcomeExportRow& outcome) {
    SQLiteStatement write = LearningStatements::prepare(
        db,
        "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, throttle_count_likely, "
        "fan_cost, lead_time_ms, model_id_used, pinning_indicator, context_id_used, "
        "banding_index, dominant_band_pct, same_step_ratio) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(run_id) DO UPDATE SET "
        "throttle_count_confirmed = excluded.throttle_count_confirmed, "
        "throttle_count_likely = excluded.throttle_count_likely, "
        "fan_cost = excluded.fan_cost, lead_time_ms = excluded.lead_time_ms, "
        "model_id_used = excluded.model_id_used, "
        "pinning_indicator = excluded.pinning_indicator, "
        "context_id_used = excluded.context_id_used, banding_index = excluded.banding_index, "
        "dominant_band_pct = excluded.dominant_band_pct, "
        "same_step_ratio = excluded.same_step_ratio",
        "failed to write run outcome: ");
    // Positions start at 1 and follow the column list of the INSERT. The update half takes its
    // values from `excluded` and needs no bindings of its own, but a new column has to be added to
    // both halves and here.
    write.bindInt64(1, outcome.runID);
    write.bindInt64(2, outcome.throttleCountConfirmed);
    write.bindInt64(3, outcome.throttleCountLikely);
    write.bindDouble(4, outcome.fanCost);
    write.bindDouble(5, outcome.leadTimeMs);
    write.bindOptionalInt64(6, outcome.modelIDUsed);
    write.bindDouble(7, outcome.pinningIndicator);
    write.bindOptionalInt64(8, outcome.contextIDUsed);
    write.bindDouble(9, outcome.bandingIndex);
    write.bindDouble(10, outcome.dominantBandPct);
    write.bindDouble(11, outcome.sameStepRatio);
    LearningStatements::complete(write, db, "failed to commit run outcome: ");
}

// One refresh: the connection, the machine's registry and learnt state on it,
// and the events it reports.
class Refresh {
  public:
    // Members are initialised in the order they are declared, not as listed here: the connection
    // and the machine key must stay declared before the registry and the learnt state, which are
    // built from them. The baseline and the service are kept by reference and must outlive the
    // object.
    Refresh(std::int64_t runID, const LearnedModel& baselineModel, AdaptiveRefreshService& service)
        : runID_(runID),
          baseline_(baselineModel),
          service_(service),
          db_(service.openDB()),
          machineKey_(service.machineKey()),
          registry_(db_, machineKey_, service.clock(), service.eventRing()),
          learntState_(db_, machineKey_, service.clock()) {}

    AdaptiveModelRefreshResult run();

  private:
    void loadIncumbent();
    void recordRun(const RunDataset& run);
    AdaptiveModelRefreshResult warmUp(const std::vector<RunDataset>& trainingRuns,
                                      const RunDataset& run);
    AdaptiveModelRefreshResult firstActivation(const AdaptiveCandidateEvaluation& top,
                                               const std::vector<RunDataset>& trainingRuns);
    // The outcome of a challenge; parameters are learnt for every outcome but
    // a winning challenger that fails the guardrails.
    struct Decision {
        AdaptiveModelRefreshResult result;
        bool storesParameters = true;
    };
    Decision challengeIncumbent(const AdaptiveCandidateEvaluation& top,
                                const std::vector<LabelledRun>& training);
    void storeLearntParameters(const std::vector<RunDataset>& runs,
                               const AdaptiveLeadModel& activeModel);
    // The result of a refresh that changes no active model: both flags are false. The model is
    // empty when there was no usable incumbent, as in a warm-up before the first activation.
    AdaptiveModelRefreshResult keptIncumbent(std::string message) const {
        return {false, false, incumbentID_, incumbent_, std::move(message)};
    }
    std::optional<double> floorRatio() {
        return service_.strictGPUClockFloorCache().current([this] { return service_.openDB(); });
    }
    void report(std::string message, EventLevel level,
                RuntimeEventType type = RuntimeEventType::generic) {
        service_.eventRing().append(
            makeRuntimeEvent(service_.clock(), std::move(message), level, type));
    }

    const std::int64_t runID_;
    const LearnedModel& baseline_;
    AdaptiveRefreshService& service_;
    const SQLiteConnection db_;
    const std::string machineKey_;
    AdaptiveModelRegistry registry_;
    LearnedStateStore learntState_;
    // The id may be set while the model is empty, when the registry's pointer names a row that is
    // gone. The reverse does not occur: a loaded model has its id, which challengeIncumbent relies
    // on when it dereferences both.
    std::optional<std::int64_t> incumbentID_;
    std::optional<AdaptiveLeadModel> incumbent_;
};

AdaptiveModelRefreshResult Refresh::run() {
    // Checked before anything else, because loading the incumbent may already quarantine a model
    // and recording writes rows. A run still going on leaves the registry and the learnt state
    // untouched.
    const std::optional<RunDataset> run = completedRunDataset(runID_, service_);
    if (!run) {
        return {false, false, std::nullopt, std::nullopt,
                "Adaptive model update skipped: run not complete"};
    }
    // The incumbent comes first: recording the run scores it against that model and stores its id
    // with the outcome. The run is recorded even when training is then skipped for want of runs.
    loadIncumbent();
    recordRun(*run);

    const std::vector<RunDataset> trainingRuns =
        completedRunDatasets(Defaults::adaptiveTrainingMaxRuns, db_, service_);
    if (static_cast<std::int64_t>(trainingRuns.size()) < Defaults::adaptiveTrainingMinRuns) {
        return warmUp(trainingRuns, *run);
    }

    const auto openDB = [this] { return service_.openDB(); };
    // One labelled set serves the fitting, the scoring of candidates and later the scoring of the
    // incumbent, so that their metrics can be compared.
    const std::vector<LabelledRun> training =
        LabelledRuns::label(trainingRuns, baseline_, service_.strictGPUClockFloorCache(), openDB);
    std::vector<AdaptiveLeadModel> fitted;
    for (const AdaptiveLeadModel& candidate :
         CandidateTemplates::candidateTemplates(baseline_, training)) {
        fitted.push_back(
            fitFanCurve(candidate, training, baseline_, service_.eventRing(), service_.clock()));
    }
    std::vector<AdaptiveCandidateEvaluation> evaluations;
    for (const AdaptiveLeadModel& candidate : fitted) {
        evaluations.push_back(
            CandidateEvaluation::evaluateAggregate(candidate, training, baseline_));
    }
    // Needed before the top is picked: topCandidateIndex answers 0 for an empty list, which would
    // index past its end.
    if (evaluations.empty()) {
        const std::string message = "Adaptive model update skipped: no evaluable candidates";
        report(message, EventLevel::warning);
        return keptIncumbent(message);
    }

    // Points into the vector, so nothing may be added to `evaluations` from here on.
    const AdaptiveCandidateEvaluation* top = &evaluations[topCandidateIndex(evaluations)];
    std::vector<std::string> entries;
    for (const std::size_t index : scoreCardOrder(evaluations)) {
        const AdaptiveLeadModel& model = evaluations[index].model;
        entries.push_back(model.predictorName + " [" + metricsSummary(model.metrics) + "]");
    }
    report("Adaptive evaluator scorecard: " + joined(entries, " | "), EventLevel::info);
    report("Adaptive evaluator top candidate: " + top->model.predictorName + " [" +
               metricsSummary(top->model.metrics) + "]",
           EventLevel::info);

    // Goes by the loaded model, not by its id: a pointer to a missing row leads to a first
    // activation. That branch leaves storesParameters at its default, true.
    const Decision decision = incumbent_ ? challengeIncumbent(*top, training)
                                         : Decision{firstActivation(*top, trainingRuns)};
    // Each decision that stores parameters carries a model: the one just activated, promoted or
    // rolled back to, or the incumbent, which is present whenever it is challenged. That makes the
    // dereference below valid.
    if (decision.storesParameters) {
        storeLearntParameters(trainingRuns, *decision.result.activeModel);
    }
    return decision.result;
}

// Leaves one of three states: no id and no model, an id alone, or an id with a model. A stored
// model is validated on every refresh, so one that no longer meets the rules is replaced before it
// is scored or kept.
void Refresh::loadIncumbent() {
    incumbentID_ = registry_.activeModelID();
    if (!incumbentID_) {
        return;
    }
    // A pointer to a row that is gone still names the model the run was driven by.
    std::optional<AdaptiveLeadModel> model = registry_.adaptiveModel(*incumbentID_);
    if (!model) {
        return;
    }
    const AdaptiveModelValidationResult validation = validateAdaptiveModel(*model);
    if (validation.isValid) {
        incumbent_ = std::move(model);
        return;
    }
    // Id and model are replaced together, so the rest of the refresh treats the recovered model as
    // the incumbent and does not touch the quarantined one again.
    StoredAdaptiveModel replacement =
        registry_.quarantineModelAndRecover(*incumbentID_, validation.reasons);
    incumbentID_ = replacement.id;
    incumbent_ = std::move(replacement.model);
}

// The run's outcome under the model in use, its context snapshot and its
// throttle boundary.
void Refresh::recordRun(const RunDataset& run) {
    StrictGPUClockFloor::Cache& floorCache = service_.strictGPUClockFloorCache();
    const auto openDB = [this] { return service_.openDB(); };
    const LabelledRun labelled = LabelledRuns::label(run, baseline_, floorCache, openDB);
    // Stays empty without a usable incumbent; the outcome is then still written, with 0 for fan
    // cost, lead time and pinning, and no pinning event is reported.
    std::optional<RunEvaluation> incumbentOnRun;
    if (incumbent_) {
        incumbentOnRun = CandidateEvaluation::evaluate(*incumbent_, labelled, baseline_);
    }

    // A run may give no estimate. Then neither a history row nor an event is made, and the earlier
    // history stands.
    const auto boundary = LearnedControlState::estimateThrottleBoundaryEstimate(
        run.rows, run.throttleRows, baseline_);
    const ControlContextSnapshot snapshot =
        LearnedControlState::deriveControlContextSnapshot(run.rows, service_.clock().now());
    // Inserted before the outcome, because the outcome row refers to the snapshot by the id
    // returned here.
    const std::int64_t contextID = learntState_.insertContextSnapshot(runID_, snapshot);
    if (boundary) {
        learntState_.insertThrottleBoundaryHistory(runID_, *boundary);
        report("Adaptive boundary updated from run " + std::to_string(runID_) + ": P10 " +
                   fixedText(boundary->p10TempC, 2) + "C, uncertainty " +
                   fixedText(boundary->uncertaintyC, 2) + "C",
               EventLevel::info, RuntimeEventType::boundaryUpdated);
    }

    // Taken from the run's control and sample rows, not from the incumbent's evaluation, so
    // banding is measured and reported even when there is no model to score.
    const BandingMetrics banding =
        bandingMetrics(run.controlRows, run.rows, baseline_.quietFanCapRatio);
    upsertRunOutcome(
        db_, RunOutcomeExportRow{
                 .runID = runID_,
                 .throttleCountConfirmed = LabelledRuns::episodes(
                     labelled.labels, ThrottleOutcomeLabel::confirmedThrottle),
                 .throttleCountLikely =
                     LabelledRuns::episodes(labelled.labels, ThrottleOutcomeLabel::likelyThrottle),
                 .fanCost = incumbentOnRun ? incumbentOnRun->fanCost : 0,
                 .leadTimeMs = incumbentOnRun ? incumbentOnRun->averageLeadTimeMs : 0,
                 .modelIDUsed = incumbentID_,
                 .pinningIndicator = incumbentOnRun ? incumbentOnRun->quietPinningRate : 0,
                 .contextIDUsed = contextID,
                 .bandingIndex = banding.bandingIndex,
                 .dominantBandPct = banding.dominantBandPct,
                 .sameStepRatio = banding.sameStepRatio,
             });
    // The floor is learnt from outcomes like this one: learn it afresh.
    floorCache.invalidate();
    if (incumbentOnRun) {
        report("Fan pinning indicator: " + percentText(incumbentOnRun->quietPinningRate) +
                   "% (run " + std::to_string(runID_) + ")",
               EventLevel::info);
    }
    // Either measure is enough: an index of 0.2 with a dominant band of 0.5 is reported, and so is
    // a value exactly on its limit.
    if (banding.bandingIndex >= kBandingIndexAlarm ||
        banding.dominantBandPct >= kDominantBandAlarm) {
        report("Fan banding detected (run " + std::to_string(runID_) + "): dominant " +
                   percentText(banding.dominantBandPct) + "%, same-step " +
                   percentText(banding.sameStepRatio) + "%",
               EventLevel::warning, RuntimeEventType::bandingDetected);
    }
}

AdaptiveModelRefreshResult Refresh::warmUp(const std::vector<RunDataset>& trainingRuns,
                                           const RunDataset& run) {
    // With no training runs the run just recorded stands in, so that the parameters have something
    // to be learnt from.
    const std::vector<RunDataset> learnFrom =
        trainingRuns.empty() ? std::vector<RunDataset>{run} : trainingRuns;
    // The default model only serves the derivation here. It is not inserted or made active, and
    // without an incumbent the result still names no model.
    storeLearntParameters(learnFrom, incumbent_ ? *incumbent_ : Defaults::defaultAdaptiveModel());
    // Counts the runs found, not the ones learnt from: with none found the text starts at 0,
    // although the current run was used above.
    const std::string message = "Adaptive model warm-up " + std::to_string(trainingRuns.size()) +
                                "/" + std::to_string(Defaults::adaptiveTrainingMinRuns) + " runs";
    report(message, EventLevel::info);
    return keptIncumbent(message);
}

// Both ways out insert an active row and point the registry at it, so a model is active afterwards
// whether the candidate passed or not. The result's first flag is set for a newly activated model,
// the second one for a rollback.
AdaptiveModelRefreshResult Refresh::firstActivation(const AdaptiveCandidateEvaluation& top,
                                                    const std::vector<RunDataset>& trainingRuns) {
    const AdaptiveModelValidationResult validation = validateAdaptiveModel(top.model);
    if (validation.isValid) {
        const std::int64_t id =
            registry_.insertAdaptiveModel(AdaptiveModelStatus::active, top.model, std::nullopt);
        registry_.setActiveModelState(id);
        const std::string message =
            "Activated initial adaptive predictor: " + top.model.predictorName;
        report(message + " [" + metricsSummary(top.model.metrics) + "]", EventLevel::info);
        return {true, false, id, top.model, message};
    }
    AdaptiveLeadModel fallback = Defaults::defaultAdaptiveModel();
    // The default's own list is dropped and the ids of this training set put in its place, in the
    // order of the runs, which is oldest first.
    fallback.trainedRunIDs.clear();
    for (const RunDataset& run : trainingRuns) {
        fallback.trainedRunIDs.push_back(run.runID);
    }
    // The reasons for the rejection are stored with the fallback's row; the event and the returned
    // message do not repeat them.
    const std::int64_t id = registry_.insertAdaptiveModel(
        AdaptiveModelStatus::active, fallback,
        "bootstrap challenger rejected: " + joined(validation.reasons, "; "));
    registry_.setActiveModelState(id);
    const std::string message =
        "Adaptive challenger rejected by guardrails; activated fallback predictor";
    report(message, EventLevel::warning);
    return {true, false, id, std::move(fallback), message};
}

// Promotion, retention or rollback; a winning challenger that fails the
// guardrails leaves everything as it was.
Refresh::Decision Refresh::challengeIncumbent(const AdaptiveCandidateEvaluation& top,
                                              const std::vector<LabelledRun>& training) {
    // Scored afresh on the current training set instead of by the metrics stored with it, since
    // those may stem from other runs than the challenger's.
    const AdaptiveCandidateEvaluation incumbentScore =
        CandidateEvaluation::evaluateAggregate(*incumbent_, training, baseline_);
    const PromotionGates::PromotionAssessment assessment =
        PromotionGates::promotionAssessment(top.model.metrics, incumbentScore.model.metrics);

    if (assessment.shouldPromote) {
        // The guardrails are asked only about a challenger that would win. They run before the
        // first registry change, so a rejection has nothing to undo.
        const AdaptiveModelValidationResult validation = validateAdaptiveModel(top.model);
        if (!validation.isValid) {
            const std::string message =
                "Adaptive challenger rejected by guardrails: " + joined(validation.reasons, "; ");
            report(message, EventLevel::warning);
            return {keptIncumbent(message), false};
        }
        // With model 4 active and the challenger stored as 5, this leaves 4 as previous, 5 as
        // active and the pointer on 5. Insertion has to come before the pointer is set, because it
        // yields the id.
        registry_.updateAdaptiveModelStatus(*incumbentID_, AdaptiveModelStatus::previous,
                                            std::nullopt);
        const std::int64_t id =
            registry_.insertAdaptiveModel(AdaptiveModelStatus::active, top.model, std::nullopt);
        registry_.setActiveModelState(id);
        const std::string message = "Promoted adaptive predictor: " + top.model.predictorName;
        report(message + " [" + metricsSummary(top.model.metrics) + "]", EventLevel::info);
        return {{true, false, id, top.model, message}};
    }

    // The text must match the reason PromotionGates gives, letter for letter. This event is an
    // addition: the incumbent is then retained or rolled back like after any other lost challenge.
    if (assessment.reason == "pinning-risk") {
        report("Promotion rejected: pinning risk", EventLevel::info,
               RuntimeEventType::promotionRejectedPinning);
    }
    const std::string retained = "Adaptive predictor retained: " + incumbent_->predictorName;
    report(retained + " [incumbent " + metricsSummary(incumbentScore.model.metrics) +
               "; challenger " + metricsSummary(top.model.metrics) + "]",
           EventLevel::info);

    // Reached only when the challenger did not win; a promotion already replaces the incumbent, so
    // a rollback is not considered then.
    const std::optional<std::string> reason =
        PromotionGates::rollbackReasonForActiveModel(*incumbentID_, db_);
    if (!reason) {
        return {keptIncumbent(retained)};
    }
    // A reason alone changes nothing: without a previous model to return to, the incumbent stays,
    // and the reason is not reported.
    std::optional<StoredAdaptiveModel> previous = registry_.previousAdaptiveModel();
    if (!previous) {
        return {keptIncumbent(retained)};
    }
    report(*reason, EventLevel::warning);
    // The model left behind becomes inactive, not previous as after a promotion: going back from 5
    // to 4 leaves 5 inactive, 4 active and the pointer on 4.
    registry_.updateAdaptiveModelStatus(*incumbentID_, AdaptiveModelStatus::inactive, std::nullopt);
    registry_.updateAdaptiveModelStatus(previous->id, AdaptiveModelStatus::active, std::nullopt);
    registry_.setActiveModelState(previous->id);
    const std::string message =
        "Rolled back to previous adaptive predictor: " + previous->model.predictorName;
    report(message + " [" + metricsSummary(previous->model.metrics) + "]", EventLevel::warning);
    // The model is moved out here, so the message and the event, which read its name and metrics,
    // have to be made before.
    return {{false, true, previous->id, std::move(previous->model), message}};
}

// Learns from the runs as read, not from their labelled form, which lets a warm-up use it before
// any training takes place.
void Refresh::storeLearntParameters(const std::vector<RunDataset>& runs,
                                    const AdaptiveLeadModel& activeModel) {
    const std::optional<AdaptiveNormalizerState> normalizers =
        LearnedControlState::deriveAdaptiveNormalizerState(runs, baseline_, service_.clock().now());
    // Runs that give no normalizers leave the parameters stored earlier in force, rather than
    // overwriting them with something derived from nothing.
    if (!normalizers) {
        return;
    }
    // The parameters are derived from these normalizers, so the two are stored in one call and
    // must not be updated apart.
    learntState_.upsertAdaptiveParameterState(
        deriveAdaptiveControllerParameters(runs, activeModel, *normalizers, floorRatio()),
        *normalizers);
}

}  // namespace

// The lowest objective score wins, and the strict comparison keeps the earliest of equals: scores
// 3, 1, 1 give index 1. An empty list also gives 0, so the caller must rule that out before using
// the index.
std::size_t topCandidateIndex(const std::vector<AdaptiveCandidateEvaluation>& evaluations) {
    std::size_t top = 0;
    for (std::size_t i = 1; i < evaluations.size(); ++i) {
        if (evaluations[i].model.metrics.objectiveScore <
            evaluations[top].model.metrics.objectiveScore) {
            top = i;
        }
    }
    return top;
}

// Returns positions, best score first, and leaves the evaluations where they are. The stable sort
// keeps equals in their given order, so the first entry agrees with topCandidateIndex: scores 3,
// 1, 1 give 1, 2, 0.
std::vector<std::size_t> scoreCardOrder(
    const std::vector<AdaptiveCandidateEvaluation>& evaluations) {
    std::vector<std::size_t> order(evaluations.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return evaluations[a].model.metrics.objectiveScore <
               evaluations[b].model.metrics.objectiveScore;
    });
    return order;
}

AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                const LearnedModel& baselineModel,
                                                AdaptiveRefreshService& service) {
    // Built anew for each call, so the active model is read from the registry every time and no
    // incumbent is carried over from an earlier refresh.
    Refresh refresh(runID, baselineModel, service);
    return refresh.run();
}

// Absent for a run whose window has no end yet; that is the sole test, so an ended run without any
// rows still gives a dataset.
std::optional<RunDataset> completedRunDataset(std::int64_t runID, AdaptiveRefreshService& service) {
    const RunWindow window = service.runWindow(runID);
    if (!window.endedAt) {
        return std::nullopt;
    }
    return readEndedRun(runID, window, service);
}

// Picks the newest runs by id but returns them oldest first: with runs 3 to 9 ended and a limit of
// 3, the query gives 9, 8, 7 and the result is 7, 8, 9.
std::vector<RunDataset> completedRunDatasets(std::int64_t limit, const SQLiteConnection& db,
                                             AdaptiveRefreshService& service) {
    std::vector<std::int64_t> ids;
    {
        // The block ends the statement before the service is asked for each run's rows, so the
        // query is not left open across those reads.
        SQLiteStatement query = LearningStatements::prepare(
            db, "SELECT id FROM profiling_runs WHERE ended_at IS NOT NULL ORDER BY id DESC LIMIT ?",
            "failed to query completed runs: ");
        // A limit of 0 or less becomes 1. SQLite takes a negative LIMIT as no limit at all, which
        // would read in every completed run.
        query.bindInt64(
            1, std::clamp<std::int64_t>(limit, 1, std::numeric_limits<std::int32_t>::max()));
        while (query.step() == SQLiteStatement::Step::row) {
            ids.push_back(query.columnInt64(0));
        }
    }
    std::reverse(ids.begin(), ids.end());
    std::vector<RunDataset> runs;
    for (const std::int64_t id : ids) {
        const RunWindow window = service.runWindow(id);
        // The window is fetched separately from the query, and readEndedRun needs its end, so a
        // run without one is left out and the result may be shorter than the list of ids.
        if (window.endedAt) {
            runs.push_back(readEndedRun(id, window, service));
        }
    }
    return runs;
}

}  // namespace ordax::AdaptiveModelRefresh
