/*
 * Pins down how a telemetry sample maps to a row of the samples table and back. It checks the
 * generated SQL and CSV header, then writes samples through the store and decodes them through a
 * separate connection. Fans are kept twice, the first two in legacy columns and all usable ones in
 * a JSON list, so much of the work is about which of the two is believed when a row is read. Rows
 * inserted by hand stand for old or damaged files. The last tests build rows in memory to check
 * CSV cells and the thermal constraint rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/SQLiteStore.hpp"
#include "store/SampleTableSchema.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

using Doubles = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SampleTableSchemaText, StatementsAndHeader) {
    // The text is compared with its line breaks and indentation, so even a change of layout in the
    // generator shows up here.
    const std::string& create = SampleTableSchema::createTableStatement();
    EXPECT_TRUE(create.starts_with(
        "CREATE TABLE IF NOT EXISTS samples(\n        id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "                ts REAL,\n                mode TEXT,\n"))
        << create;
    EXPECT_TRUE(create.ends_with(",\n                fans_json TEXT\n    )")) << create;

    const std::string& insert = SampleTableSchema::insertSQL();
    EXPECT_TRUE(insert.starts_with("INSERT INTO samples(ts, mode, control_authority, cpu_temp, "));
    EXPECT_NE(insert.find("fan1_max_rpm, fans_json)\nVALUES (?, ?, "), std::string::npos);
    // One placeholder for each stored column: the 31 CSV columns without experimental_probes_json,
    // which is not part of this table. The id is left out too, as SQLite assigns it.
    EXPECT_EQ(std::count(insert.begin(), insert.end(), '?'), 30);
    EXPECT_TRUE(insert.ends_with("?, ?)"));

    // The order matters as much as the names, because csvValues returns its cells by position.
    EXPECT_EQ(
        SampleTableSchema::csvHeader(),
        "ts,mode,control_authority,cpu_temp,gpu_temp,soc_temp,cpu_util,gpu_util,cpu_w,gpu_w,"
        "total_w,e_freq,p_freq,gpu_freq,gpu_max_freq,thermal_state,system_thermal_warning,"
        "cpu_speed_limit,cpu_available_cpus,cpu_scheduler_limit,graphics_perf_limit,"
        "performance_warning_code,performance_warning_supported,fan0_rpm,fan1_rpm,"
        "fan0_target,fan1_target,fan0_max_rpm,fan1_max_rpm,fans_json,experimental_probes_json");
}

// The stored numbers differ from one another, so two swapped columns cannot cancel out. It also
// fills fields that have no column, such as cpuPeakTempC and the cluster loads, to show that they
// do not come back. Three fans are one more than the legacy columns can hold.
TelemetrySample fullSample(double unixTime) {
    TelemetrySample s;
    s.timestamp = dateFromUnixSeconds(unixTime);
    s.cpuTempC = 71.25;
    s.cpuPeakTempC = 90;
    s.gpuTempC = 64.5;
    s.socTempC = 55;
    s.cpuUtilPct = 80;
    s.gpuUtilPct = 12.5;
    s.eClusterUtilPct = 30;
    s.pClusterUtilPct = 70;
    s.cpuCapacityUtilPct = 66;
    s.gpuCapacityUtilPct = 11;
    s.cpuPowerW = 18.5;
    s.gpuPowerW = 4.25;
    s.totalPowerW = 25;
    s.eFreqMHz = 2064;
    s.pFreqMHz = 3204;
    s.eMaxFreqMHz = 2400;
    s.pMaxFreqMHz = 3504;
    s.gpuFreqMHz = 1200;
    s.gpuMaxFreqMHz = 1398;
    s.thermalState = ThermalPressureLevel::serious;
    s.systemThermalWarning = SystemThermalWarningLevel::warning;
    s.cpuSpeedLimitPct = 87.5;
    s.cpuAvailableCPUs = 8;
    s.cpuSchedulerLimitPct = 100;
    s.graphicsPerformanceLimitPct = 95;
    s.performanceWarningCode = 3;
    s.performanceWarningSupported = true;
    s.fanActualRPM = {1000, 2000, 3000};
    s.fanTargetRPM = {1100, 2100, 3100};
    s.fanMaxRPM = {5000, 6000, 7000};
    return s;
}

class SampleRowTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder;
    std::filesystem::path path = folder / "capture.sqlite";
    SQLiteStore store{path};
    // Declared after store, which creates the file and the samples table that this connection
    // reads.
    SQLiteConnection db{path};

    // Returns the id of the row just written. The highest id is the newest, since AUTOINCREMENT
    // ids only grow and a test makes its writes one after another. lastInsertRowID on db would not
    // do: SQLite keeps that value per connection, and the insert was made by the store's.
    std::int64_t write(const TelemetrySample& sample) {
        store.writeSample(sample, ControlMode::quietHybrid, ControlAuthorityState::ordax);
        SQLiteStatement last = db.prepare("SELECT MAX(id) FROM samples");
        last.step();
        return last.columnInt64(0);
    }

    // Reads one row back through the schema's own column list. The NULL selected in front moves
    // the sample columns to index 1, so a decodeRow that ignored its offset argument would read
    // each cell from the wrong place.
    PersistedSampleRow row(std::int64_t id) {
        SQLiteStatement select = db.prepare(
            "SELECT NULL, " + SampleTableSchema::selectColumnList() + " FROM samples WHERE id = ?");
        select.bindInt64(1, id);
        EXPECT_EQ(select.step(), SQLiteStatement::Step::row);
        return SampleTableSchema::decodeRow(select, 1);
    }

    // A row as an older or damaged writer might have left it: only ts set, then chosen cells.
    std::int64_t rawRow(const std::optional<std::string>& fansJSON, Doubles legacyFans = {}) {
        // Inserts directly, past the store, so that cells can hold text the store itself would not
        // write. Columns not named here stay NULL.
        SQLiteStatement insert = db.prepare(
            "INSERT INTO samples(ts, fans_json, fan0_rpm, fan1_rpm, fan0_target, fan1_target, "
            "fan0_max_rpm, fan1_max_rpm) VALUES (1000.0, ?, ?, ?, ?, ?, ?, ?)");
        insert.bindOptionalText(1, fansJSON);
        // Short lists are filled up with zeros: {1200} sets fan0_rpm to 1200 and the other five
        // cells to 0.
        legacyFans.resize(6, 0.0);
        for (int i = 0; i < 6; ++i) {
            // Parameter 1 is the JSON text, so the six legacy cells take parameters 2 to 7.
            insert.bindDouble(2 + i, legacyFans[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(insert.step(), SQLiteStatement::Step::done);
        return db.lastInsertRowID();
    }
};

TEST_F(SampleRowTest, StoredColumnsRoundTripAndUnstoredFieldsComeBackEmpty) {
    const TelemetrySample original = fullSample(1'700'000'123.25);
    // Everything below is judged from the decoded row, so an error in writing and one in reading
    // would both be caught here.
    const PersistedSampleRow stored = row(write(original));
    EXPECT_EQ(stored.mode, "quietHybrid");
    EXPECT_EQ(stored.controlAuthority, "ordax");
    EXPECT_EQ(stored.thermalState, "serious");
    EXPECT_EQ(stored.systemThermalWarning, "warning");
    // Fans 0 and 1 in the legacy columns, all three in fans_json.
    EXPECT_EQ(stored.fan0RPM, 1000);
    // The third fan has no legacy column, which makes the JSON list the only place that can bring
    // it back.
    EXPECT_EQ(stored.fan1RPM, 2000);
    EXPECT_EQ(stored.fan1Target, 2100);
    EXPECT_EQ(stored.fan1MaxRPM, 6000);
    EXPECT_EQ(stored.fansJSON,
              R"([{"fanID":0,"actualRPM":1000.0,"targetRPM":1100.0,"maxRPM":5000.0},)"
              R"({"fanID":1,"actualRPM":2000.0,"targetRPM":2100.0,"maxRPM":6000.0},)"
              R"({"fanID":2,"actualRPM":3000.0,"targetRPM":3100.0,"maxRPM":7000.0}])");

    const TelemetrySample back = stored.telemetrySample();
    // The quarter second in the time has an exact binary form, so equality holds without a
    // tolerance.
    EXPECT_EQ(back.timestamp, original.timestamp);
    EXPECT_EQ(back.cpuTempC, 71.25);
    EXPECT_EQ(back.gpuTempC, 64.5);
    EXPECT_EQ(back.socTempC, 55);
    EXPECT_EQ(back.cpuUtilPct, 80);
    EXPECT_EQ(back.gpuUtilPct, 12.5);
    EXPECT_EQ(back.cpuPowerW, 18.5);
    EXPECT_EQ(back.gpuPowerW, 4.25);
    EXPECT_EQ(back.totalPowerW, 25);
    EXPECT_EQ(back.eFreqMHz, 2064);
    EXPECT_EQ(back.pFreqMHz, 3204);
    EXPECT_EQ(back.gpuFreqMHz, 1200);
    EXPECT_EQ(back.gpuMaxFreqMHz, 1398);
    EXPECT_EQ(back.thermalState, ThermalPressureLevel::serious);
    EXPECT_EQ(back.systemThermalWarning, SystemThermalWarningLevel::warning);
    EXPECT_EQ(back.cpuSpeedLimitPct, 87.5);
    EXPECT_EQ(back.cpuAvailableCPUs, 8);
    EXPECT_EQ(back.cpuSchedulerLimitPct, 100);
    EXPECT_EQ(back.graphicsPerformanceLimitPct, 95);
    EXPECT_EQ(back.performanceWarningCode, 3);
    EXPECT_TRUE(back.performanceWarningSupported);
    // All three speeds return, so the lists were rebuilt from the JSON and not from the two legacy
    // slots.
    EXPECT_EQ(back.fanActualRPM, original.fanActualRPM);
    EXPECT_EQ(back.fanTargetRPM, original.fanTargetRPM);
    EXPECT_EQ(back.fanMaxRPM, original.fanMaxRPM);

    // These were set to non-zero values before writing. They have no column, so they must read as
    // their defaults and not as some neighbour's value.
    EXPECT_EQ(back.cpuPeakTempC, 0);
    EXPECT_EQ(back.eMaxFreqMHz, 0);
    EXPECT_EQ(back.pMaxFreqMHz, 0);
    EXPECT_FALSE(back.eClusterUtilPct || back.pClusterUtilPct || back.cpuCapacityUtilPct ||
                 back.gpuCapacityUtilPct || back.experimentalProbes);
}

TEST_F(SampleRowTest, AbsentOptionalsStoreNull) {
    TelemetrySample sample = fullSample(5);
    sample.cpuSpeedLimitPct.reset();
    sample.cpuAvailableCPUs.reset();
    sample.cpuSchedulerLimitPct.reset();
    sample.graphicsPerformanceLimitPct.reset();
    sample.performanceWarningCode.reset();
    // A plain bool and not an optional, so its false is stored as 0 and never as NULL.
    sample.performanceWarningSupported = false;
    const std::int64_t id = write(sample);
    // The first result is 1 only if all five optional columns are NULL. The typeof calls look at
    // the stored form, which the getters would hide by converting.
    SQLiteStatement nulls = db.prepare(
        "SELECT cpu_speed_limit IS NULL AND cpu_available_cpus IS NULL AND cpu_scheduler_limit IS "
        "NULL AND graphics_perf_limit IS NULL AND performance_warning_code IS NULL, "
        "performance_warning_supported, typeof(cpu_temp), typeof(performance_warning_supported) "
        "FROM samples WHERE id = ?");
    nulls.bindInt64(1, id);
    ASSERT_EQ(nulls.step(), SQLiteStatement::Step::row);
    EXPECT_EQ(nulls.columnInt64(0), 1);
    EXPECT_EQ(nulls.columnInt64(1), 0);
    EXPECT_EQ(nulls.columnText(2), "real");
    EXPECT_EQ(nulls.columnText(3), "integer");
    const TelemetrySample back = row(id).telemetrySample();
    EXPECT_FALSE(back.cpuSpeedLimitPct || back.cpuAvailableCPUs || back.cpuSchedulerLimitPct ||
                 back.graphicsPerformanceLimitPct || back.performanceWarningCode);
}

TEST_F(SampleRowTest, FansWithoutTelemetryAreLeftOut) {
    // One set of fan lists as given to the store, with what each place should then hold: the JSON
    // text, the six legacy cells and the list of actual speeds rebuilt from the row.
    struct Case {
        const char* name;
        Doubles actual, target, max;
        std::optional<std::string> fansJSON;
        Doubles legacy;  // fan0_rpm, fan1_rpm, fan0_target, fan1_target, fan0_max, fan1_max
        Doubles rebuiltActual;
    };
    // Only the JSON list is filtered. In the second case the legacy cells keep the raw 0, -5 and
    // infinity, while the JSON is NULL because no fan has a usable value, and the rebuilt list is
    // empty. A rebuilt list is indexed by fan id, so a report from fan 1 alone gives {0, 1500}. In
    // the last case fan 1 has just a maximum, which still makes the list of actual speeds two
    // long, {1200, 0}.
    const std::vector<Case> cases = {
        {"no fans", {}, {}, {}, std::nullopt, {0, 0, 0, 0, 0, 0}, {}},
        {"every fan without telemetry",
         {0, -5},
         {kNaN},
         {std::numeric_limits<double>::infinity()},
         std::nullopt,
         {0, -5, 0, 0, std::numeric_limits<double>::infinity(), 0},
         {}},
        {"only the second fan reports",
         {0, 1500},
         {},
         {},
         R"([{"fanID":1,"actualRPM":1500.0}])",
         {0, 1500, 0, 0, 0, 0},
         {0, 1500}},
        {"uneven lists",
         {1200},
         {},
         {0, 6000},
         R"([{"fanID":0,"actualRPM":1200.0},{"fanID":1,"maxRPM":6000.0}])",
         {1200, 0, 0, 0, 0, 6000},
         {1200, 0}},
    };
    for (const auto& c : cases) {
        TelemetrySample sample = fullSample(10);
        sample.fanActualRPM = c.actual;
        sample.fanTargetRPM = c.target;
        sample.fanMaxRPM = c.max;
        const PersistedSampleRow stored = row(write(sample));
        EXPECT_EQ(stored.fansJSON, c.fansJSON) << c.name;
        // The order has to match the legacy field of Case: speeds, then targets, then maxima, with
        // fan 0 before fan 1.
        const Doubles legacy = {stored.fan0RPM,    stored.fan1RPM,    stored.fan0Target,
                                stored.fan1Target, stored.fan0MaxRPM, stored.fan1MaxRPM};
        // NaN is stored as NULL and reads back as 0.0.
        EXPECT_EQ(legacy, c.legacy) << c.name;
        EXPECT_EQ(stored.telemetrySample().fanActualRPM, c.rebuiltActual) << c.name;
    }
}

TEST_F(SampleRowTest, FanListsRebuiltFromStoredRows) {
    // A stored row given as its two fan sources, and the three lists that should come out. Members
    // of legacy left out count as 0.
    struct Case {
        const char* name;
        std::optional<std::string> fansJSON;
        Doubles legacy;
        Doubles actual, target, max;
    };
    // The legacy cells are used when the JSON is NULL, an empty array, not parseable or of the
    // wrong type. A list that parses but holds no usable reading is still believed: it gives no
    // fans even though the legacy cell says 1200. The lists reach up to the highest id kept, with
    // 0 in the gaps, so ids 0 and 2 give three entries. Of two records for one fan, 4 and then 7,
    // the later value stays.
    const std::vector<Case> cases = {
        {"ids 0 and 2 leave a gap",
         R"([{"fanID":0,"actualRPM":1000},{"fanID":2,"maxRPM":6000}])",
         {},
         {1000, 0, 0},
         {0, 0, 0},
         {0, 0, 6000}},
        {"before fans_json existed", std::nullopt, {1200}, {1200}, {0}, {0}},
        {"legacy with both fans",
         std::nullopt,
         {1200, 1300, 0, 0, 0, 5000},
         {1200, 1300},
         {0, 0},
         {0, 5000}},
        {"empty array falls back", "[]", {1200}, {1200}, {0}, {0}},
        {"invalid JSON falls back", "{not json", {1200}, {1200}, {0}, {0}},
        {"wrong element type falls back",
         R"([{"fanID":0,"actualRPM":"fast"}])",
         {1200},
         {1200},
         {0},
         {0}},
        {"records without telemetry mean no fans",
         R"([{"fanID":0},{"fanID":1,"actualRPM":0}])",
         {1200},
         {},
         {},
         {}},
        {"sorted by id",
         R"([{"fanID":1,"actualRPM":5},{"fanID":0,"actualRPM":4}])",
         {},
         {4, 5},
         {0, 0},
         {0, 0}},
        {"a later duplicate wins",
         R"([{"fanID":0,"actualRPM":4},{"fanID":0,"actualRPM":7}])",
         {},
         {7},
         {0},
         {0}},
        {"negative ids are skipped", R"([{"fanID":-1,"actualRPM":4}])", {}, {}, {}, {}},
        // A damaged or hostile file must not make the reader allocate for a huge id.
        {"huge ids are skipped",
         R"([{"fanID":4000000000000,"actualRPM":4},{"fanID":1,"targetRPM":5}])",
         {},
         {0, 0},
         {0, 5},
         {0, 0}},
    };
    for (const auto& c : cases) {
        // Both halves are needed: rawRow returns the new id, and row decodes that record as it
        // does for rows the store wrote.
        const TelemetrySample back = row(rawRow(c.fansJSON, c.legacy)).telemetrySample();
        EXPECT_EQ(back.fanActualRPM, c.actual) << c.name;
        EXPECT_EQ(back.fanTargetRPM, c.target) << c.name;
        EXPECT_EQ(back.fanMaxRPM, c.max) << c.name;
    }
}

TEST_F(SampleRowTest, NullAndUnknownTextsReadAsTheirDefaults) {
    // Only the time and the legacy fan cells are set, so the columns checked here are NULL in the
    // file. The defaults must therefore come from decoding.
    const PersistedSampleRow nulls = row(rawRow(std::nullopt));
    EXPECT_EQ(nulls.mode, "quiet");
    EXPECT_EQ(nulls.controlAuthority, "system");
    EXPECT_EQ(nulls.thermalState, "nominal");
    EXPECT_EQ(nulls.systemThermalWarning, "unavailable");
    EXPECT_EQ(nulls.cpuTemp, 0.0);
    EXPECT_FALSE(nulls.performanceWarningSupported);

    const std::int64_t id = rawRow(std::nullopt);
    SQLiteStatement update =
        db.prepare("UPDATE samples SET thermal_state = ?, system_thermal_warning = ? WHERE id = ?");
    // Differs from the known name only in its capital letter, which shows that the match is exact.
    update.bindText(1, "Serious");
    update.bindText(2, "hot");
    update.bindInt64(3, id);
    ASSERT_EQ(update.step(), SQLiteStatement::Step::done);
    const PersistedSampleRow unknown = row(id);
    // The row keeps the stored text as it is. Only the conversion in telemetrySample replaces an
    // unknown name with its default.
    EXPECT_EQ(unknown.thermalState, "Serious");
    EXPECT_EQ(unknown.telemetrySample().thermalState, ThermalPressureLevel::nominal);
    EXPECT_EQ(unknown.telemetrySample().systemThermalWarning,
              SystemThermalWarningLevel::unavailable);
    // Text that is not recognised must not count as a thermal constraint.
    EXPECT_FALSE(unknown.publicThermalConstraintActive());
}

TEST(PersistedSampleRowCSV, CellsFollowTheNumberTextRule) {
    // Built in memory, so this test depends on no database and can hold a NaN, which a stored row
    // would return as 0.0.
    PersistedSampleRow row;
    row.ts = 1'700'000'000.5;
    row.mode = "performance";
    row.controlAuthority = "ordax";
    row.cpuTemp = 45;
    row.gpuTemp = 1e-05;
    row.socTemp = kNaN;
    row.cpuUtil = 0.1;
    row.thermalState = "nominal";
    row.systemThermalWarning = "normal";
    row.cpuSpeedLimit = 87.5;
    row.graphicsPerformanceLimit = 100;
    row.performanceWarningCode = -2;
    row.performanceWarningSupported = true;
    row.fan0RPM = 1200;
    row.fansJSON = R"([{"fanID":0}])";
    // Floating-point cells show a fraction even for whole numbers, so 45 becomes 45.0 and 100
    // becomes 100.0, while 1e-05 stays in exponent form and NaN is written as nan. The warning
    // code is an integer and gets no fraction, and the flag is written as 1. Optionals without a
    // value give an empty cell, which keeps them apart from a measured 0.0.
    const std::vector<std::string> expected = {"1700000000.5",
                                               "performance",
                                               "ordax",
                                               "45.0",
                                               "1e-05",
                                               "nan",
                                               "0.1",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "nominal",
                                               "normal",
                                               "87.5",
                                               "",
                                               "",
                                               "100.0",
                                               "-2",
                                               "1",
                                               "1200.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               "0.0",
                                               R"([{"fanID":0}])",
                                               ""};
    EXPECT_EQ(SampleTableSchema::csvValues(row), expected);

    row.experimentalProbesJSON = "{}";
    row.performanceWarningSupported = false;
    const auto cells = SampleTableSchema::csvValues(row);
    // The number of cells must equal the number of names in the CSV header, or later columns would
    // shift.
    ASSERT_EQ(cells.size(), 31u);
    // Counting from 0, cell 22 is performance_warning_supported and cell 30 the probes JSON. A
    // false flag is written as 0, not left empty.
    EXPECT_EQ(cells[22], "0");
    EXPECT_EQ(cells[30], "{}");
}

TEST(PersistedSampleRowConstraints, StoredRowFormOfTheConstraintTests) {
    // The values of one stored row that can signal a limit, and whether the row should count as
    // constrained. An empty optional means that the system reported nothing.
    struct Case {
        const char* name;
        std::string warning;
        std::optional<double> speed, scheduler, graphics;
        std::optional<std::int64_t> available;
        bool expected;
    };
    // One sign of a limit is enough, and values that were not reported are no sign. The edge for
    // the speed limit lies just under 99.5: 99.4 counts as limited and 99.5 does not. The warning
    // text must match exactly, so the upper-case form is ignored.
    const std::vector<Case> cases = {
        {"nothing limits", "normal", 100, 100, 100, 8, false},
        {"nothing reported", "unavailable", {}, {}, {}, {}, false},
        {"thermal warning", "warning", {}, {}, {}, {}, true},
        {"thermal crisis", "crisis", {}, {}, {}, {}, true},
        {"speed limit just below", "normal", 99.4, {}, {}, {}, true},
        {"speed limit at the edge", "normal", 99.5, {}, {}, {}, false},
        {"scheduler limit", "normal", {}, 50, {}, {}, true},
        {"graphics limit", "normal", {}, {}, 80, {}, true},
        {"fewer processors available", "normal", {}, {}, {}, 7, true},
        {"unknown warning text", "WARNING", {}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        PersistedSampleRow row;
        row.systemThermalWarning = c.warning;
        row.cpuSpeedLimit = c.speed;
        row.cpuSchedulerLimit = c.scheduler;
        row.graphicsPerformanceLimit = c.graphics;
        row.cpuAvailableCPUs = c.available;
        // The argument is the processor count to compare with: 7 available out of 8 is a limit, 8
        // out of 8 is not.
        EXPECT_EQ(row.systemConstraintActive(8), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ordax
