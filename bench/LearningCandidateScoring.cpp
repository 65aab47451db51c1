/*
 * Times candidate scoring in memory, without a database or the profiling service. The synthetic
 * runs are generated once before timing starts; each iteration labels them afresh, and the
 * templates, the curve fit and the evaluation all read that one labelled set.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "LearningRuns.hpp"
#include "learning/CandidateEvaluation.hpp"
#include "learning/CandidateTemplates.hpp"
#include "learning/FanCurveFit.hpp"
#include "learning/LabelledRun.hpp"
#include "shared/Defaults.hpp"

namespace {

using namespace ordax;
using namespace ordax::bench;

// What a refresh does with its training runs: label them once, build the four
// candidates, fit each one's fan curve and score it on every run.
void BM_ScoreFourCandidatesOnTwentyFourRuns(benchmark::State& state) {
    std::vector<RunDataset> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(fiveMinuteRun(i));
    }
    const LearnedModel baseline = Defaults::defaultModel();
    auto clock = std::make_shared<SystemClock>();
    EventRing events(160, 300, clock);
    for (auto _ : state) {
        std::vector<LabelledRun> labelled;
        for (const RunDataset& run : runs) {
            labelled.push_back(LabelledRuns::label(run, baseline, std::nullopt));
        }
        for (const AdaptiveLeadModel& candidate :
             CandidateTemplates::candidateTemplates(baseline, labelled)) {
            // The fit returns a new model and leaves the candidate as it was, so the evaluation
            // has to take the fitted one.
            const AdaptiveLeadModel fitted =
                fitFanCurve(candidate, labelled, baseline, events, *clock);
            benchmark::DoNotOptimize(
                CandidateEvaluation::evaluateAggregate(fitted, labelled, baseline));
        }
    }
    // 24 runs of 1,200 rows give 28,800, the rows labelled in one iteration, not multiplied by
    // candidates or iterations.
    state.counters["samples"] = kRuns * kSamplesPerRun;
}
BENCHMARK(BM_ScoreFourCandidatesOnTwentyFourRuns)->Unit(benchmark::kMillisecond);

}  // namespace
