/*
 * Builds the SQL and CSV texts of the samples table from the column list and moves samples into
 * statements, rows out of results and rows into CSV cells. The texts take their order from
 * `columns`, while bind, decodeRow and forEachCSVValue spell the same order out by hand, so a
 * column added, removed or moved must change in all of them together. A sample's fans are stored
 * twice: the first two in fixed columns and every fan with telemetry in the JSON text.
 */
#include "store/SampleTableSchema.hpp"

#include <cmath>

#include "shared/NumberText.hpp"

namespace ordax::SampleTableSchema {

namespace {

std::string joinedNames(std::string_view separator) {
    std::string text;
    for (const auto& column : columns) {
        if (!text.empty()) {
            text += separator;
        }
        text += column.name;
    }
    return text;
}

// A fan the list does not reach is stored as 0 in the fixed columns, which have no absent form
// here; the value itself is not filtered.
double valueAt(const std::vector<double>& values, std::size_t index) {
    return index < values.size() ? values[index] : 0.0;
}

// Unlike valueAt, this keeps a missing, zero, negative or non-finite reading absent, so the JSON
// does not present it as a measurement.
std::optional<double> telemetryAt(const std::vector<double>& values, std::size_t index) {
    if (index < values.size() && std::isfinite(values[index]) && values[index] > 0) {
        return values[index];
    }
    return std::nullopt;
}

// An absent value becomes an empty cell, which keeps it apart from a measured 0.
std::string optionalNumberText(const std::optional<double>& value) {
    return value ? numberText(*value) : std::string();
}

std::string optionalIntegerText(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

}  // namespace

const std::string& createTableStatement() {
    // Built on the first call and kept for the whole process, so the returned reference stays
    // valid.
    static const std::string statement = [] {
        // The id is written here and is not part of `columns`, so the insert leaves it to SQLite
        // and position 0 of the list is ts. IF NOT EXISTS leaves an existing table as it is,
        // including one that lacks newer columns.
        std::string text =
            "CREATE TABLE IF NOT EXISTS samples(\n"
            "        id INTEGER PRIMARY KEY AUTOINCREMENT,\n";
        bool first = true;
        for (const auto& column : columns) {
            if (!first) {
                text += ",\n";
            }
            first = false;
            text += std::string(16, ' ');
            text += column.name;
            text += ' ';
            text += column.sqlType;
        }
        text += "\n    )";
        return text;
    }();
    return statement;
}

const std::string& selectColumnList() {
    static const std::string list = joinedNames(", ");
    return list;
}

const std::string& insertSQL() {
    static const std::string sql = [] {
        std::string placeholders;
        // One placeholder per column, in the order of the names, because bind fills them by
        // position.
        for (std::size_t i = 0; i < kColumnCount; ++i) {
            placeholders += i == 0 ? "?" : ", ?";
        }
        return "INSERT INTO samples(" + selectColumnList() + ")\nVALUES (" + placeholders + ")";
    }();
    return sql;
}

const std::string& csvHeader() {
    // The probes are not a column of samples, so their name is added after the 30 from the list.
    static const std::string header = joinedNames(",") + ",experimental_probes_json";
    return header;
}

std::optional<std::string> fansJSON(const TelemetrySample& sample) {
    // The three lists may differ in length. With two actual values and three maximums, the third
    // fan is still considered and carries only its maximum.
    const std::size_t count =
        std::max({sample.fanActualRPM.size(), sample.fanTargetRPM.size(), sample.fanMaxRPM.size()});
    Json fans = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // The position in the lists becomes the fan id, and skipped fans do not renumber the rest:
        // when only the second fan has telemetry, the one record has id 1.
        const PersistedFanSample fan{
            static_cast<std::int64_t>(i), telemetryAt(sample.fanActualRPM, i),
            telemetryAt(sample.fanTargetRPM, i), telemetryAt(sample.fanMaxRPM, i)};
        if (fan.hasTelemetry()) {
            fans.push_back(fan);
        }
    }
    if (fans.empty()) {
        return std::nullopt;
    }
    // Text that cannot be encoded costs only the fan list; bind still goes on with the rest of the
    // row.
    try {
        return encodeJSON(fans);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool bind(const TelemetrySample& sample, ControlMode mode, ControlAuthorityState authority,
          SQLiteStatement& statement) {
    // SQLite numbers parameters from 1, hence the increment before each use.
    int index = 0;
    bool ok = true;
    // The bind stands left of `&& ok` so that it runs even after an earlier failure; the other way
    // round, short-circuiting would skip it and its increment, and shift the positions that
    // follow.
    const auto real = [&](double value) { ok = statement.bindDouble(++index, value) && ok; };
    const auto text = [&](std::string_view value) {
        ok = statement.bindText(++index, value) && ok;
    };

    real(unixSeconds(sample.timestamp));
    text(toString(mode));
    text(toString(authority));
    for (double value :
         {sample.cpuTempC, sample.gpuTempC, sample.socTempC, sample.cpuUtilPct, sample.gpuUtilPct,
          sample.cpuPowerW, sample.gpuPowerW, sample.totalPowerW, sample.eFreqMHz, sample.pFreqMHz,
          sample.gpuFreqMHz, sample.gpuMaxFreqMHz}) {
        real(value);
    }
    text(toString(sample.thermalState));
    text(toString(sample.systemThermalWarning));
    ok = statement.bindOptionalDouble(++index, sample.cpuSpeedLimitPct) && ok;
    ok = statement.bindOptionalInt64(++index, sample.cpuAvailableCPUs) && ok;
    ok = statement.bindOptionalDouble(++index, sample.cpuSchedulerLimitPct) && ok;
    ok = statement.bindOptionalDouble(++index, sample.graphicsPerformanceLimitPct) && ok;
    ok = statement.bindOptionalInt64(++index, sample.performanceWarningCode) && ok;
    ok = statement.bindInt64(++index, sample.performanceWarningSupported ? 1 : 0) && ok;
    // Gives parameters 24 to 29 as both actual values, both targets, then both maximums. A third
    // fan reaches the table only through fans_json.
    for (const auto* list : {&sample.fanActualRPM, &sample.fanTargetRPM, &sample.fanMaxRPM}) {
        real(valueAt(*list, 0));
        real(valueAt(*list, 1));
    }
    ok = statement.bindOptionalText(++index, fansJSON(sample)) && ok;
    return ok;
}

PersistedSampleRow decodeRow(const SQLiteStatement& statement, int start,
                             std::optional<int> experimentalProbesIndex) {
    // Result columns count from 0, so the index is used before it is incremented. Each read
    // advances it by one, which makes the order of the statements below part of the format.
    int c = start;
    const auto real = [&] { return statement.columnDouble(c++); };
    const auto textOr = [&](const char* fallback) {
        return statement.optionalText(c++).value_or(fallback);
    };

    PersistedSampleRow row;
    row.ts = real();
    // The fallback texts stand in for a column without text, so readers always get a mode and an
    // authority.
    row.mode = textOr("quiet");
    row.controlAuthority = textOr("system");
    for (double* field :
         {&row.cpuTemp, &row.gpuTemp, &row.socTemp, &row.cpuUtil, &row.gpuUtil, &row.cpuPower,
          &row.gpuPower, &row.totalPower, &row.eFreq, &row.pFreq, &row.gpuFreq, &row.gpuMaxFreq}) {
        *field = real();
    }
    row.thermalState = textOr("nominal");
    row.systemThermalWarning = textOr("unavailable");
    row.cpuSpeedLimit = statement.optionalDouble(c++);
    row.cpuAvailableCPUs = statement.optionalInt64(c++);
    row.cpuSchedulerLimit = statement.optionalDouble(c++);
    row.graphicsPerformanceLimit = statement.optionalDouble(c++);
    row.performanceWarningCode = statement.optionalInt64(c++);
    row.performanceWarningSupported = statement.columnInt64(c++) != 0;
    for (double* field : {&row.fan0RPM, &row.fan1RPM, &row.fan0Target, &row.fan1Target,
                          &row.fan0MaxRPM, &row.fan1MaxRPM}) {
        *field = real();
    }
    row.fansJSON = statement.optionalText(c++);
    // Read by its own index, since the joined column need not follow the 30 others.
    if (experimentalProbesIndex) {
        row.experimentalProbesJSON = statement.optionalText(*experimentalProbesIndex);
    }
    return row;
}

std::vector<std::string> csvValues(const PersistedSampleRow& row) {
    std::vector<std::string> cells;
    cells.reserve(kColumnCount + 1);
    // Each cell is copied because the view may point at a temporary text that ends with the call.
    forEachCSVValue(row, [&cells](std::string_view cell) { cells.emplace_back(cell); });
    return cells;
}

// The views are good only during each call of `cell`; a receiver that keeps the text must copy it.
void forEachCSVValue(const PersistedSampleRow& row,
                     const std::function<void(std::string_view)>& cell) {
    cell(numberText(row.ts));
    cell(row.mode);
    cell(row.controlAuthority);
    for (double value :
         {row.cpuTemp, row.gpuTemp, row.socTemp, row.cpuUtil, row.gpuUtil, row.cpuPower,
          row.gpuPower, row.totalPower, row.eFreq, row.pFreq, row.gpuFreq, row.gpuMaxFreq}) {
        cell(numberText(value));
    }
    cell(row.thermalState);
    cell(row.systemThermalWarning);
    cell(optionalNumberText(row.cpuSpeedLimit));
    cell(optionalIntegerText(row.cpuAvailableCPUs));
    cell(optionalNumberText(row.cpuSchedulerLimit));
    cell(optionalNumberText(row.graphicsPerformanceLimit));
    cell(optionalIntegerText(row.performanceWarningCode));
    cell(row.performanceWarningSupported ? "1" : "0");
    for (double value : {row.fan0RPM, row.fan1RPM, row.fan0Target, row.fan1Target, row.fan0MaxRPM,
                         row.fan1MaxRPM}) {
        cell(numberText(value));
    }
    // Absent JSON still yields an empty cell, so every row has 31 cells and lines up with the
    // header.
    cell(row.fansJSON ? std::string_view(*row.fansJSON) : std::string_view());
    cell(row.experimentalProbesJSON ? std::string_view(*row.experimentalProbesJSON)
                                    : std::string_view());
}

}  // namespace ordax::SampleTableSchema
