/*
 * Checks the JSON bundle that exportAdaptiveBundle writes, from rows put straight into the SQLite
 * tables to the file read back and parsed. The tests seed rows for one machine key and for a
 * second one called 'other', export, and compare the content, the text layout and the event log.
 * Which rows come out depends on the machine's model identifier, so each test first settles what
 * the service can read: a simulated machine, a socket path with nothing behind it, or a table of
 * values. The fixture's clock fixes the export time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ProfilingTestDatabase.hpp"
#include "profiling/AdaptiveLearningBundle.hpp"
#include "support/FileText.hpp"
#include "support/SimulatedHardware.hpp"

namespace ordax {
namespace {

using test::readFile;

using test::ProfilingTestDatabase;

// TEST_F derives a class from this one for each test, so protected inheritance still lets the test
// bodies reach service, clock, execute and the other members of the database base.
class AdaptiveLearningBundleTest : public ::testing::Test, protected ProfilingTestDatabase {
  protected:
    // Initialised after the base classes, so folder is ready by now. Nothing here creates the two
    // levels; the export has to make them itself.
    std::filesystem::path bundles = folder / "exports" / "learning";

    // Two models, two boundaries, a snapshot and the parameter state under
    // `key`; one row of each under another machine's key; two outcomes.
    void seedLearntState(const std::string& key) {
        // The key is spliced into the SQL as a quoted literal, so it must not contain a single
        // quote.
        const std::string k = "'" + key + "'";
        // Model 9 belongs to 'other' and has the latest created_at, 900, so it would head the list
        // if the machine filter were missing. Model 4 has NULL metrics and run ids, which the
        // bundle gives as {} and [], while its NULL quarantine_reason stays null.
        execute(
            "INSERT INTO adaptive_models(id, created_at, machine_key, status, model_json, "
            "metrics_json, trained_run_ids, quarantine_reason, model_version) VALUES "
            "(4, 100.5, " +
            k +
            ", 'previous', '{\"name\":\"m\\/4\"}', NULL, NULL, NULL, 2), "
            "(6, 200.25, " +
            k +
            ", 'quarantined', '{\"name\":\"m6\"}', '{\"score\":0.5}', "
            "'[11,12]', 'guardrail: weights', 3), "
            "(9, 900, 'other', 'active', '{}', '{}', '[]', NULL, 1)");
        // The pointer names model 4 although that row's status is 'previous', so the bundle's
        // active_model_id follows this table and not the status column.
        execute(
            "INSERT INTO active_model_state(machine_key, active_model_id, updated_at) VALUES (" +
            k + ", 4, 10), ('other', 9, 20)");
        // These rows carry no machine key, which is why a bundle holds the outcomes of every
        // machine. Run 12 goes in before run 11, so the ascending order in the bundle does not
        // simply repeat the order of insertion.
        execute(
            "INSERT INTO run_outcomes(run_id, throttle_count_confirmed, throttle_count_likely, "
            "fan_cost, lead_time_ms, model_id_used, pinning_indicator, context_id_used, "
            "banding_index, dominant_band_pct, same_step_ratio) VALUES "
            "(12, 2, 1, 0.25, 1500, 4, 0.5, 3, 0.125, 0.5, 0.75), "
            "(11, 0, 0, 0, 0, NULL, 0, NULL, 0, 0, 0)");
        // The later row goes in first here too: 8 then 2 in the table, 2 then 8 in the bundle.
        // Boundaries come oldest first, the reverse of the models.
        execute(
            "INSERT INTO throttle_boundary_history(id, machine_key, run_id, estimate_json, "
            "created_at) VALUES (8, " +
            k + ", 12, '{\"b\":2}', 80), (2, " + k + ", 11, NULL, 20), (5, 'other', 11, '{}', 50)");
        execute(
            "INSERT INTO context_snapshots(id, machine_key, run_id, snapshot_json, created_at) "
            "VALUES (3, " +
            k + ", 12, '{\"c\":[1,2]}', 30), (4, 'other', 12, '{}', 40)");
        execute(
            "INSERT INTO adaptive_parameter_state(machine_key, params_json, normalizers_json, "
            "updated_at) VALUES (" +
            k + ", '{\"p\":1}', NULL, 55.5), ('other', '{}', '{}', 1)");
    }
};

TEST_F(AdaptiveLearningBundleTest, MachineStateIsBundledUnderTheLowerCasedModelIdentifier) {
    // The fixture's service exists before this machine starts, so the identifier has to be read
    // during the export, and the machine must stay alive until then.
    test::SimulatedHardware machine({"--model", "MacBookPro18,3"});
    seedLearntState("macbookpro18,3");

    const std::filesystem::path file = service.exportAdaptiveBundle(bundles);
    EXPECT_EQ(file, bundles / "adaptive-learning-bundle.json");
    const std::string text = readFile(file);
    const Json bundle = parseJSON(text);

    // Columns that hold JSON appear as strings, not as nested objects, so a reader of the bundle
    // has to parse them a second time.
    const Json expected = Json::parse(R"({
        "active_model_id": 4,
        "adaptive_models": [
            {"created_at": 200.25, "id": 6, "metrics_json": "{\"score\":0.5}",
             "model_json": "{\"name\":\"m6\"}", "model_version": 3,
             "quarantine_reason": "guardrail: weights", "status": "quarantined",
             "trained_run_ids": "[11,12]"},
            {"created_at": 100.5, "id": 4, "metrics_json": "{}",
             "model_json": "{\"name\":\"m\\/4\"}", "model_version": 2,
             "quarantine_reason": null, "status": "previous", "trained_run_ids": "[]"}
        ],
        "adaptive_parameter_state": {"normalizers_json": "{}", "params_json": "{\"p\":1}",
                                     "updated_at": 55.5},
        "context_snapshots": [
            {"created_at": 30, "id": 3, "run_id": 12, "snapshot_json": "{\"c\":[1,2]}"}
        ],
        "exported_at": "2026-03-25T02:24:33Z",
        "model_identifier": "macbookpro18,3",
        "run_outcomes": [
            {"banding_index": 0, "context_id_used": null, "dominant_band_pct": 0,
             "fan_cost": 0, "lead_time_ms": 0, "model_id_used": null, "pinning_indicator": 0,
             "run_id": 11, "same_step_ratio": 0, "throttle_count_confirmed": 0,
             "throttle_count_likely": 0},
            {"banding_index": 0.125, "context_id_used": 3, "dominant_band_pct": 0.5,
             "fan_cost": 0.25, "lead_time_ms": 1500, "model_id_used": 4,
             "pinning_indicator": 0.5, "run_id": 12, "same_step_ratio": 0.75,
             "throttle_count_confirmed": 2, "throttle_count_likely": 1}
        ],
        "schema_version": 1,
        "throttle_boundary_history": [
            {"created_at": 20, "estimate_json": "{}", "id": 2, "run_id": 11},
            {"created_at": 80, "estimate_json": "{\"b\":2}", "id": 8, "run_id": 12}
        ]
    })");
    // Compared as unordered objects: the file's own key order is checked below.
    // The stored texts come back byte for byte, "m\/4" included: never re-encoded.
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(expected.dump()));

    // Pretty printed with the root's nine keys sorted and no trailing newline.
    std::vector<std::size_t> positions;
    // A line break, exactly two spaces and the key match at the root's indentation only, so a key
    // of a nested row cannot be mistaken for one of the root. The list is alphabetical, so rising
    // positions prove the sorted order, and a missing key is reported by name without ending the
    // loop.
    for (const char* key : {"active_model_id", "adaptive_models", "adaptive_parameter_state",
                            "context_snapshots", "exported_at", "model_identifier", "run_outcomes",
                            "schema_version", "throttle_boundary_history"}) {
        positions.push_back(text.find(std::string("\n  \"") + key + "\": "));
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // Together with the nine keys found above, a size of nine rules out an extra one.
    EXPECT_EQ(bundle.size(), 9u);
    EXPECT_EQ(text.back(), '}');

    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"Exported adaptive learning bundle to " + file.string()});
}

TEST_F(AdaptiveLearningBundleTest, MachineWithoutLearntStateHasNullsAndEveryOutcome) {
    // Nothing answers at this path, so no model identifier can be read and the service falls back
    // to "unknown", a key that none of the seeded rows carries.
    test::ScopedHwsimSocket nowhere{(folder / "absent.sock").string()};
    seedLearntState("mac16,5");

    const Json bundle = parseJSON(readFile(service.exportAdaptiveBundle(bundles)));
    EXPECT_EQ(bundle["model_identifier"], "unknown") << "no readable model identifier";
    // Lists without rows stay empty arrays, while the parameter state, a single object, becomes
    // null.
    EXPECT_TRUE(bundle["adaptive_models"].empty());
    EXPECT_TRUE(bundle["throttle_boundary_history"].empty());
    EXPECT_TRUE(bundle["context_snapshots"].empty());
    EXPECT_TRUE(bundle["adaptive_parameter_state"].is_null());
    EXPECT_EQ(bundle["run_outcomes"].size(), 2u) << "outcomes of every machine";
}

// The bundle is filed under the same key as the rest of the service's learnt
// state: the machine values the service was given, not the system's own.
TEST_F(AdaptiveLearningBundleTest, BundleIsKeyedByTheServicesOwnMachineValues) {
    test::ScopedHwsimSocket nowhere{(folder / "absent.sock").string()};
    platform::SysctlTable values;
    // Trimmed and lower-cased, this becomes mac14,2, the key of the rows seeded below.
    values.setString("hw.model", " Mac14,2 ");
    // Opened on the fixture's own path, so it exports the rows that execute inserts afterwards.
    ProfilingService keyed{ring, path, clock, values};
    seedLearntState("mac14,2");

    const Json bundle = parseJSON(readFile(keyed.exportAdaptiveBundle(bundles)));
    EXPECT_EQ(bundle["model_identifier"], "mac14,2");
    EXPECT_EQ(bundle["active_model_id"], 4);
    EXPECT_EQ(bundle["adaptive_models"].size(), 2u);
}

TEST_F(AdaptiveLearningBundleTest, NoActiveModelAnywhereIsNull) {
    test::ScopedHwsimSocket nowhere{(folder / "absent.sock").string()};
    const Json bundle = parseJSON(readFile(service.exportAdaptiveBundle(bundles)));
    EXPECT_TRUE(bundle["active_model_id"].is_null());
    EXPECT_TRUE(bundle["run_outcomes"].empty());
}

TEST_F(AdaptiveLearningBundleTest, SecondExportReplacesTheFile) {
    test::ScopedHwsimSocket nowhere{(folder / "absent.sock").string()};
    const auto first = service.exportAdaptiveBundle(bundles);
    // Inserted between the two exports, so the single outcome in the second bundle shows that the
    // tables were read afresh.
    execute("INSERT INTO run_outcomes(run_id) VALUES (5)");
    // 02:24:33 plus 61 seconds is 02:25:34, so both the minute and the second of exported_at
    // change.
    clock->advance(Seconds(61));
    const auto second = service.exportAdaptiveBundle(bundles);
    EXPECT_EQ(first, second);
    const Json bundle = parseJSON(readFile(second));
    EXPECT_EQ(bundle["run_outcomes"].size(), 1u);
    EXPECT_EQ(bundle["exported_at"], "2026-03-25T02:25:34Z");
    // One entry also means that no temporary file is left beside the bundle.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bundles),
                            std::filesystem::directory_iterator()),
              1);
}

// SQLite keeps an infinite REAL; the encoder must refuse it instead of writing null.
TEST_F(AdaptiveLearningBundleTest, NonFiniteStoredNumberFailsBeforeAnythingIsWritten) {
    test::ScopedHwsimSocket nowhere{(folder / "absent.sock").string()};
    // 9e999 is beyond the range of a double, so SQLite stores it as infinity, for which JSON has
    // no number.
    execute("INSERT INTO run_outcomes(run_id, fan_cost) VALUES (5, 9e999)");
    EXPECT_THROW(service.exportAdaptiveBundle(bundles), JSONEncodingError);
    // Even the folder is missing, so encoding has to finish before the directory is created and
    // before the event is logged.
    EXPECT_FALSE(std::filesystem::exists(bundles));
    EXPECT_TRUE(eventMessages().empty());
}

}  // namespace
}  // namespace ordax
