/*
 * Checks that hardware calibrations survive in a SQLite file, one row per model, and that bad data
 * or an unusable path ends in nothing loaded and not in an exception. The fixture gives each test
 * its own temporary database and looks at the table through separate connections, so the tests see
 * what was written and not just what the store reports. The last two tests put a tracker on top of
 * the store to cover resuming from a row and replacing a corrupt one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "policy/HardwareCapabilityStore.hpp"
#include "policy/HardwareCapabilityTracker.hpp"
#include "store/SQLiteConnection.hpp"
#include "support/HardwareCapabilitySamples.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// The model goes into both the identifier and the signature, so calibrations for two models differ
// in each. The quarter second in updatedAt has an exact binary form, which suits the equality
// checks on the stored time.
HardwareCapabilityCalibration learntCalibration(std::string model = "Mac14,6") {
    HardwareCapabilityCalibration c;
    c.sourceSignature = model + "|gpu-max:1398";
    c.modelIdentifier = model;
    c.cpu = {1100, 3228, 3};
    c.gpu.hardwareMaxFreqMHz = 1398;
    c.gpu.frequencyTableMHz = {389, 1398};
    c.gpu.learnedHighQualifiedMHz = 1396;
    c.gpu.readinessEvidenceCount = 4;
    c.gpu.grantedStateTrust = {3, 0, GPUProbeTrustVerdict::trusted};
    c.updatedAt = dateFromUnixSeconds(1'700'000'123.25);
    return c;
}

// Members follow the column order of the SELECT in rows(), because the row is filled by position.
// The optional ones keep NULL distinct from an empty text or 0.
struct Row {
    std::string machineKey;
    std::optional<std::string> sourceSignature;
    std::optional<std::string> capabilityJSON;
    std::optional<double> updatedAt;
};

class HardwareCapabilityStoreTest : public ::testing::Test {
  protected:
    // Must be declared before path, which is built from it: members are initialised in declaration
    // order.
    test::TemporaryDirectory folder;
    std::filesystem::path path = folder / "capability.sqlite";

    // Reads through a new connection, independent of the store. Sorting by machine_key gives the
    // tests fixed positions, with Mac14,6 ahead of Mac15,3.
    std::vector<Row> rows() const {
        SQLiteConnection connection(path);
        auto statement = connection.prepare(
            "SELECT machine_key, source_signature, capability_json, updated_at "
            "FROM hardware_capability_state ORDER BY machine_key");
        std::vector<Row> result;
        while (statement.step() == SQLiteStatement::Step::row) {
            result.push_back({statement.columnText(0), statement.optionalText(1),
                              statement.optionalText(2), statement.optionalDouble(3)});
        }
        return result;
    }

    // Puts content into the table that the store would not write itself. A store has to be
    // constructed on the path first, since that creates the table.
    void execute(std::string_view sql) const { SQLiteConnection(path).executeChecked(sql); }
};

TEST_F(HardwareCapabilityStoreTest, CreatesItsTableOnConstruction) {
    HardwareCapabilityStore store(path);
    SQLiteConnection connection(path);
    for (const char* column :
         {"machine_key", "source_signature", "capability_json", "updated_at"}) {
        EXPECT_TRUE(connection.hasColumn("hardware_capability_state", column)) << column;
    }
    // Opening again over an existing table is harmless.
    HardwareCapabilityStore again(path);
    EXPECT_TRUE(rows().empty());
}

TEST_F(HardwareCapabilityStoreTest, RoundTripsThroughTheFile) {
    HardwareCapabilityStore store(path);
    const auto calibration = learntCalibration();
    store.upsert(calibration);

    // A second store on the same path does the loading, so the value has to come from the file and
    // not from anything the first one holds.
    EXPECT_EQ(HardwareCapabilityStore(path).load("Mac14,6"), calibration);
    EXPECT_FALSE(store.load("Mac15,3").has_value());

    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].machineKey, "Mac14,6");
    EXPECT_EQ(stored[0].sourceSignature, "Mac14,6|gpu-max:1398");
    EXPECT_EQ(stored[0].updatedAt, 1'700'000'123.25);
    // The JSON column holds compact text with its keys in sorted order.
    const std::string json = stored[0].capabilityJSON.value();
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(json.rfind(R"({"cpu":{)", 0), 0u) << json;
    EXPECT_LT(json.find(R"("gpu":)"), json.find(R"("modelIdentifier":)"));
    EXPECT_LT(json.find(R"("sourceSignature":)"), json.find(R"("updatedAt":)"));
    // The JSON counts seconds from the reference date and the column counts from the Unix epoch,
    // so the two numbers differ by the fixed offset.
    EXPECT_DOUBLE_EQ(parseJSON(json).at("updatedAt").get<double>(),
                     1'700'000'123.25 - kReferenceDateOffsetSeconds);
}

TEST_F(HardwareCapabilityStoreTest, UpsertReplacesTheModelsRowOnly) {
    HardwareCapabilityStore store(path);
    store.upsert(learntCalibration("Mac14,6"));
    store.upsert(learntCalibration("Mac15,3"));
    auto changed = learntCalibration("Mac14,6");
    // The signature changes while the model stays the same. The row must still be replaced,
    // because the model alone is the key.
    changed.sourceSignature = "Mac14,6|gpu-max:1444";
    changed.gpu.learnedHighQualifiedMHz = 1440;
    changed.updatedAt = dateFromUnixSeconds(1'700'000'999.0);
    store.upsert(changed);

    EXPECT_EQ(store.load("Mac14,6"), changed);
    EXPECT_EQ(store.load("Mac15,3"), learntCalibration("Mac15,3"));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].sourceSignature, "Mac14,6|gpu-max:1444");
    EXPECT_EQ(stored[0].updatedAt, 1'700'000'999.0);
}

TEST_F(HardwareCapabilityStoreTest, ModelIdentifiersAreValuesNotSQL) {
    HardwareCapabilityStore store(path);
    // The quote would end a string literal if the text were pasted into the statement. Bound as a
    // value, it is just an odd model name that loads back unchanged.
    const auto hostile = learntCalibration("x'); DROP TABLE hardware_capability_state; --");
    store.upsert(hostile);
    EXPECT_EQ(store.load(hostile.modelIdentifier), hostile);
    EXPECT_FALSE(store.load("x' OR '1'='1").has_value());
    // Shows both that the table still exists and that it holds just the row written above.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(HardwareCapabilityStoreTest, UnreadableRowsLoadAsNothing) {
    HardwareCapabilityStore store(path);
    // Three ways for a row to be unreadable: JSON that breaks off, valid JSON that lacks required
    // members, and NULL.
    execute(
        "INSERT INTO hardware_capability_state VALUES "
        "('broken', 's', '{\"sourceSignature\": 1', 0), "
        "('incomplete', 's', '{\"sourceSignature\": \"s\", \"modelIdentifier\": \"m\"}', 0), "
        "('empty', 's', NULL, 0)");
    for (const char* key : {"broken", "incomplete", "empty"}) {
        EXPECT_FALSE(store.load(key).has_value()) << key;
    }
}

TEST_F(HardwareCapabilityStoreTest, UnencodableCalibrationIsDropped) {
    HardwareCapabilityStore store(path);
    const auto good = learntCalibration();
    store.upsert(good);
    auto bad = good;
    // JSON has no number for infinity, so this calibration cannot be encoded.
    bad.gpu.learnedHighQualifiedMHz = std::numeric_limits<double>::infinity();
    EXPECT_NO_THROW(store.upsert(bad));
    auto badText = good;
    // The bytes FF and FE do not occur in valid UTF-8, which JSON text requires.
    badText.sourceSignature = "\xFF\xFE";
    EXPECT_NO_THROW(store.upsert(badText));
    // A failed write must leave the earlier row alone, neither deleting it nor storing half of the
    // new one.
    EXPECT_EQ(store.load("Mac14,6"), good);
}

TEST_F(HardwareCapabilityStoreTest, PathThatCannotBeOpenedLoadsNothingAndDropsWrites) {
    // SQLite does not create parent folders, so opening fails. The constructor has to put up with
    // that too, as nothing here catches an exception.
    HardwareCapabilityStore store(folder / "missing" / "folder" / "capability.sqlite");
    EXPECT_NO_THROW(store.upsert(learntCalibration()));
    EXPECT_FALSE(store.load("Mac14,6").has_value());
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST_F(HardwareCapabilityStoreTest, TrackerKeepsItsCalibrationAcrossProcesses) {
    auto store = std::make_shared<HardwareCapabilityStore>(path);
    auto identity = [] { return MachineCapabilityIdentity{"Mac14,6"}; };
    TelemetrySample busy = test::cleanTopLoadSample();
    {
        HardwareCapabilityTracker tracker(store, identity);
        // Four busy samples one second apart supply the 4 pieces of evidence checked below. The
        // last one is stamped 1'700'000'003, which becomes the time in the row.
        for (int i = 0; i < 4; ++i) {
            busy.timestamp = dateFromUnixSeconds(1'700'000'000.0 + i);
            tracker.ingest(busy);
        }
        EXPECT_EQ(store->load("Mac14,6"), tracker.snapshot());
    }
    ASSERT_EQ(rows().size(), 1u);
    const double writtenAt = rows()[0].updatedAt.value();
    EXPECT_EQ(writtenAt, 1'700'000'003.0);

    // A later tracker starts from the stored calibration; a sample that teaches
    // nothing new leaves the row as it was.
    HardwareCapabilityTracker later(store, identity);
    TelemetrySample idle;
    idle.timestamp = dateFromUnixSeconds(1'700'000'100.0);
    // Keeps the GPU maximum at 1398, a value that the tracker puts into the source signature.
    idle.gpuMaxFreqMHz = 1398;
    later.ingest(idle);
    const auto resumed = later.snapshot().value();
    EXPECT_EQ(resumed.gpu.learnedHighQualifiedMHz, 1398);
    EXPECT_EQ(resumed.gpu.readinessEvidenceCount, 4);
    // The snapshot in memory takes the time of the idle sample while the row keeps the earlier
    // one, so the two differ on purpose until something new is learnt.
    EXPECT_EQ(resumed.updatedAt, idle.timestamp);
    EXPECT_EQ(rows()[0].updatedAt, writtenAt);
}

TEST_F(HardwareCapabilityStoreTest, CorruptRowIsReplacedByAFreshCalibration) {
    auto store = std::make_shared<HardwareCapabilityStore>(path);
    execute("INSERT INTO hardware_capability_state VALUES ('Mac14,6', 's', 'not json', 0)");
    HardwareCapabilityTracker tracker(store, [] { return MachineCapabilityIdentity{"Mac14,6"}; });
    TelemetrySample idle;
    idle.gpuMaxFreqMHz = 1398;
    // Text that does not parse loads as nothing, so the tracker starts afresh. Unlike in the test
    // above, even an idle sample is then written, and it overwrites the bad row.
    tracker.ingest(idle);
    EXPECT_EQ(store->load("Mac14,6"), tracker.snapshot());
    EXPECT_EQ(rows()[0].sourceSignature, "Mac14,6|gpu-max:1398");
}

}  // namespace
}  // namespace ordax
