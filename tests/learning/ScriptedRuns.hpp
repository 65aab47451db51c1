#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "learning/LabelledRun.hpp"
#include "learning/LearningRows.hpp"
#include "shared/Defaults.hpp"

namespace ordax::test {

// Runs whose lead risk is written down sample by sample. Under droopModel the
// risk of a sample is exactly its P-cluster clock drop below the baseline's
// 4000 MHz, so a row is given the clock 4000 × (1 − risk). A flagged sample
// has a fully busy GPU far below the baseline's 1300 MHz, which the strict GPU
// clock flag marks as throttled; every other sample has an idle GPU.
inline constexpr double kScriptStart = 1'750'000'000.0;

inline PersistedSampleRow scriptedRow(double ts, double risk, bool flagged, double fanMaxRPM = 0) {
    return sampleRow({.ts = ts,
                      .cpuTemp = 60,
                      .cpuUtil = 40,
                      .gpuUtil = flagged ? 99.0 : 0.0,
                      .totalPower = 20,
                      .pFreq = 4000 * (1 - risk),
                      .gpuFreq = 600,
                      .fan0MaxRPM = fanMaxRPM});
}

inline RunDataset scriptedRun(std::int64_t runID, const std::vector<double>& risks,
                              const std::set<std::size_t>& flagged = {}, double interval = 0.25,
                              double fanMaxRPM = 0) {
    RunDataset run;
    run.runID = runID;
    for (std::size_t i = 0; i < risks.size(); ++i) {
        run.rows.push_back(scriptedRow(kScriptStart + static_cast<double>(i) * interval, risks[i],
                                       flagged.count(i) > 0, fanMaxRPM));
    }
    return run;
}

// Flags on every index of [from, to].
inline std::set<std::size_t> flagsFrom(std::size_t from, std::size_t to,
                                       std::set<std::size_t> more = {}) {
    for (std::size_t i = from; i <= to; ++i) {
        more.insert(i);
    }
    return more;
}

// A predictor that weighs only the P-cluster clock drop, with a flat fan curve
// unless one is given.
inline AdaptiveLeadModel droopModel(double threshold = 0.5, double horizonSeconds = 1,
                                    double lagMs = 0,
                                    std::vector<FanCurveKnot> knots = {{0, 0.22}, {1, 0.22}}) {
    AdaptiveLeadModel model;
    model.version = Defaults::adaptiveModelVersion;
    model.predictorName = "droop-test";
    model.pFreqDropWeight = 1;
    model.warningThreshold = threshold;
    model.horizonSeconds = horizonSeconds;
    model.learnedLagMs = lagMs;
    model.fanCurveKnots = std::move(knots);
    model.metrics = AdaptiveModelScoreMetrics::placeholder();
    return model;
}

inline LabelledRun labelled(const RunDataset& run) {
    return LabelledRuns::label(run, Defaults::defaultModel(), std::nullopt);
}

inline std::vector<LabelledRun> labelled(const std::vector<RunDataset>& runs) {
    std::vector<LabelledRun> result;
    for (const RunDataset& run : runs) {
        result.push_back(labelled(run));
    }
    return result;
}

}  // namespace ordax::test
