#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/RealisticSample.hpp"
#include "profiling/ProfilingDatabase.hpp"
#include "shared/Json.hpp"
#include "store/CaptureSchema.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::bench {

// An ended capture as the live store leaves it in its database: one sample with its probe row
// and one control event per 250 ms tick, written in one transaction. Answers
// the run's id.
inline std::int64_t writeCapturedRun(const std::filesystem::path& dbPath, double startUnixSeconds,
                                     int sampleCount = 14'400) {
    const SQLiteConnection db = ProfilingDatabase::open(dbPath);
    // The live store opens the file first in the application, with its indexes.
    CaptureSchema::createAndUpgradeForLiveStore(db);
    db.executeChecked("BEGIN IMMEDIATE TRANSACTION");
    SQLiteStatement sample = db.prepareChecked(SampleTableSchema::insertSQL());
    SQLiteStatement probes = db.prepareChecked(
        "INSERT INTO sample_experimental_probes(sample_id, probes_json) VALUES (?, ?)");
    SQLiteStatement control = db.prepareChecked(
        "INSERT INTO control_events(ts, mode, authority_state, risk, requested_rpm0, "
        "requested_rpm1, applied_rpm0, applied_rpm1, reason, run_id, flags, attribution_json) "
        "VALUES (?, 'quiet', 'ordax', 0.35, 2500, 2500, 2450, 2450, 'Holding', NULL, "
        "'[\"startup_hold_guard\"]', NULL)");
    for (int i = 0; i < sampleCount; ++i) {
        const double ts = startUnixSeconds + i * 0.25;
        const TelemetrySample s = realisticSample(dateFromUnixSeconds(ts));
        sample.reset();
        SampleTableSchema::bind(s, ControlMode::quiet, ControlAuthorityState::ordax, sample);
        sample.step();
        probes.reset();
        probes.bindInt64(1, db.lastInsertRowID());
        probes.bindText(2, encodeJSONText(*s.experimentalProbes));
        probes.step();
        control.reset();
        control.bindDouble(1, ts);
        control.step();
    }
    SQLiteStatement run = db.prepareChecked(
        "INSERT INTO profiling_runs(started_at, ended_at, scenario, mode, model_id, "
        "model_source, notes) VALUES (?, ?, 'GPU Stress', 'quiet', 'background-capture', "
        "'bench', '')");
    run.bindDouble(1, startUnixSeconds);
    run.bindDouble(2, startUnixSeconds + sampleCount * 0.25);
    run.step();
    const std::int64_t runID = db.lastInsertRowID();
    db.executeChecked("COMMIT");
    return runID;
}

}  // namespace ordax::bench
