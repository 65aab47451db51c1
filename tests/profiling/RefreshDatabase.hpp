#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "learning/AdaptiveModelRegistry.hpp"
#include "learning/LearningDatabase.hpp"
#include "platform/sysctl/Sysctl.hpp"
#include "profiling/ProfilingService.hpp"
#include "shared/Defaults.hpp"
#include "store/SampleTableSchema.hpp"

namespace ordax::test {

// How a scripted capture goes: a load that heats the machine steadily, with
// or without the GPU clock sagging under full load in every fourth stretch of
// five seconds, and a fan command every half second.
struct CaptureScript {
    bool throttles = false;
    bool steady = false;  // the load holds at its midpoint instead of rising
    int seconds = 40;
    ControlMode mode = ControlMode::performance;
    // The fan fraction applied at a share 0..1 of the capture.
    std::function<double(double)> appliedFraction = [](double share) { return 0.3 + 0.4 * share; };
    double controlRisk = 0.3;
    bool ends = true;

    int sampleCount() const { return seconds * 4; }

    // The i-th sample, a quarter second apart from the capture's start.
    TelemetrySample sample(int i, Date start) const {
        const double share = steady ? 0.5 : static_cast<double>(i) / sampleCount();
        const bool sagging = throttles && (i / 20) % 4 == 3;
        TelemetrySample s;
        s.timestamp = start + Seconds(i * 0.25);
        s.cpuTempC = 55 + 30 * share;
        s.gpuTempC = 50 + 30 * share;
        s.cpuUtilPct = 30 + 60 * share;
        s.gpuUtilPct = sagging ? 99 : 50;
        s.totalPowerW = 15 + 30 * share;
        s.eFreqMHz = 2000;
        s.pFreqMHz = 3800 - 600 * share;
        s.gpuFreqMHz = sagging ? 800 : 1250;
        const double fan = 1500 + 3000 * share;
        s.fanActualRPM = {fan, fan};
        s.fanTargetRPM = {fan, fan};
        s.fanMaxRPM = {6000, 6000};
        return s;
    }

    // The RPM applied to both fans by the e-th fan command, half a second apart.
    double appliedRPM(int e) const {
        return appliedFraction(static_cast<double>(e) / (seconds * 2)) * 6000;
    }
};

// The machine's named values as a fixed table: the model identifier as the
// system reports it, which learnt state is filed under lower-cased.
inline platform::SysctlTable machineNamed(std::string_view modelIdentifier) {
    platform::SysctlTable values;
    values.setString("hw.model", modelIdentifier);
    return values;
}

// A capture database with the profiling service on it, on a clock that only
// moves when told. A capture writes its rows as the live store lays them out,
// in one transaction so a test does not wait for a disk flush per row.
// Captures follow one another in time.
class RefreshDatabase : public LearningDatabase {
  protected:
    // The key the service files this machine's learnt state under.
    const std::string key = "mac14,6";
    platform::SysctlTable machineValues = machineNamed(" Mac14,6\n");
    ProfilingService service{ring, path, clock, machineValues};
    LearnedModel baseline = Defaults::defaultModel();
    double nextStart = 1'750'000'000.0;

    std::int64_t capture(const CaptureScript& script) {
        const double start = nextStart;
        SQLiteStatement insert =
            db.prepareChecked("INSERT INTO profiling_runs(started_at, mode) VALUES(?, ?)");
        insert.bindDouble(1, start);
        insert.bindText(2, toString(script.mode));
        EXPECT_EQ(insert.step(), SQLiteStatement::Step::done);
        const std::int64_t runID = db.lastInsertRowID();

        db.executeChecked("BEGIN");
        SQLiteStatement sampleInsert = db.prepareChecked(SampleTableSchema::insertSQL());
        const int samples = script.sampleCount();
        for (int i = 0; i < samples; ++i) {
            sampleInsert.reset();
            EXPECT_TRUE(SampleTableSchema::bind(script.sample(i, dateFromUnixSeconds(start)),
                                                script.mode, defaultAuthority(script.mode),
                                                sampleInsert));
            EXPECT_EQ(sampleInsert.step(), SQLiteStatement::Step::done);
        }
        SQLiteStatement eventInsert = db.prepareChecked(
            "INSERT INTO control_events(ts, mode, authority_state, risk, requested_rpm0, "
            "requested_rpm1, applied_rpm0, applied_rpm1, reason, run_id, flags) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'Steady state', ?, '[]')");
        for (int e = 0; e < script.seconds * 2; ++e) {
            const double rpm = script.appliedRPM(e);
            eventInsert.reset();
            eventInsert.bindDouble(1, start + e * 0.5);
            eventInsert.bindText(2, toString(script.mode));
            eventInsert.bindText(3, toString(defaultAuthority(script.mode)));
            eventInsert.bindDouble(4, script.controlRisk);
            for (int column = 5; column <= 8; ++column) {
                eventInsert.bindDouble(column, rpm);
            }
            eventInsert.bindInt64(9, runID);
            EXPECT_EQ(eventInsert.step(), SQLiteStatement::Step::done);
        }
        db.executeChecked("COMMIT");
        const double end = start + script.seconds;
        if (script.ends) {
            SQLiteStatement finish =
                db.prepareChecked("UPDATE profiling_runs SET ended_at = ? WHERE id = ?");
            finish.bindDouble(1, end);
            finish.bindInt64(2, runID);
            EXPECT_EQ(finish.step(), SQLiteStatement::Step::done);
        }
        nextStart = end + 60;
        clock->set(dateFromUnixSeconds(end + 1));
        return runID;
    }

    std::vector<std::int64_t> captures(int count, const CaptureScript& script = {}) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(capture(script));
        }
        return ids;
    }

    AdaptiveModelRegistry registry() { return AdaptiveModelRegistry(db, key, *clock, events); }

    // A model stored as in use (or with another status) for the machine.
    std::int64_t storeModel(const AdaptiveLeadModel& model,
                            AdaptiveModelStatus status = AdaptiveModelStatus::active) {
        AdaptiveModelRegistry r = registry();
        const std::int64_t id = r.insertAdaptiveModel(status, model, std::nullopt);
        if (status == AdaptiveModelStatus::active) {
            r.setActiveModelState(id);
        }
        return id;
    }

    // An outcome recorded earlier for a run under a model.
    void priorOutcome(std::int64_t runID, std::int64_t modelID, std::int64_t confirmed,
                      double fanCost) {
        runOutcome(runID, modelID, confirmed, fanCost);
    }

    AdaptiveModelRefreshResult refresh(std::int64_t runID) {
        return service.refreshAdaptiveModel(runID, baseline);
    }

    std::optional<std::string> status(std::int64_t modelID) {
        SQLiteStatement query =
            db.prepareChecked("SELECT status FROM adaptive_models WHERE id = ?");
        query.bindInt64(1, modelID);
        if (query.step() != SQLiteStatement::Step::row) {
            return std::nullopt;
        }
        return query.optionalText(0);
    }

    std::optional<std::int64_t> pointer() { return registry().exactActiveModelID(); }

    bool hasEvent(const std::string& message) {
        const auto all = eventMessages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    bool hasEventStartingWith(const std::string& prefix) {
        for (const std::string& message : eventMessages()) {
            if (message.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace ordax::test
