#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ControlMode.hpp"
#include "shared/TelemetrySample.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/SQLiteStatement.hpp"

namespace ordax {

// The one description of the samples table. Its create statement, the column
// lists of the insert and select, the upgrade and the CSV header are built
// from `columns`; bind, decodeRow and csvValues follow the same order by position.
namespace SampleTableSchema {

struct Column {
    std::string_view name;
    std::string_view sqlType;  // "REAL", "TEXT" or "INTEGER"
};

inline constexpr std::size_t kColumnCount = 30;

inline constexpr std::array<Column, kColumnCount> columns{{
    {"ts", "REAL"},
    {"mode", "TEXT"},
    {"control_authority", "TEXT"},
    {"cpu_temp", "REAL"},
    {"gpu_temp", "REAL"},
    {"soc_temp", "REAL"},
    {"cpu_util", "REAL"},
    {"gpu_util", "REAL"},
    {"cpu_w", "REAL"},
    {"gpu_w", "REAL"},
    {"total_w", "REAL"},
    {"e_freq", "REAL"},
    {"p_freq", "REAL"},
    {"gpu_freq", "REAL"},
    {"gpu_max_freq", "REAL"},
    {"thermal_state", "TEXT"},
    {"system_thermal_warning", "TEXT"},
    {"cpu_speed_limit", "REAL"},
    {"cpu_available_cpus", "INTEGER"},
    {"cpu_scheduler_limit", "REAL"},
    {"graphics_perf_limit", "REAL"},
    {"performance_warning_code", "INTEGER"},
    {"performance_warning_supported", "INTEGER"},
    {"fan0_rpm", "REAL"},
    {"fan1_rpm", "REAL"},
    {"fan0_target", "REAL"},
    {"fan1_target", "REAL"},
    {"fan0_max_rpm", "REAL"},
    {"fan1_max_rpm", "REAL"},
    {"fans_json", "TEXT"},
}};

const std::string& createTableStatement();
// The 30 names joined by ", ".
const std::string& selectColumnList();
const std::string& insertSQL();
// The 30 names and "experimental_probes_json", joined by ",".
const std::string& csvHeader();

// Binds the 30 parameters of a statement prepared from insertSQL(). False when
// any bind fails.
bool bind(const TelemetrySample& sample, ControlMode mode, ControlAuthorityState authority,
          SQLiteStatement& statement);

// The fans_json text of a sample: every fan with some telemetry, nothing when none has any.
std::optional<std::string> fansJSON(const TelemetrySample& sample);

// One row from the current result of a statement whose columns hold the 30
// samples columns in order from `start` (0-based); probes_json at
// `experimentalProbesIndex` when the query joined it.
PersistedSampleRow decodeRow(const SQLiteStatement& statement, int start,
                             std::optional<int> experimentalProbesIndex = std::nullopt);

// The 31 cell texts of one row in header order, unquoted.
std::vector<std::string> csvValues(const PersistedSampleRow& row);
// The same texts handed over one by one, for writers of many rows that copy each text once.
void forEachCSVValue(const PersistedSampleRow& row,
                     const std::function<void(std::string_view)>& cell);

}  // namespace SampleTableSchema

}  // namespace ordax
