#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/HardwareCapabilityStateStoring.hpp"

namespace ordax {

namespace HardwareCapabilityTableSchema {

inline constexpr std::string_view tableName = "hardware_capability_state";

inline constexpr std::string_view createTableStatement =
    "CREATE TABLE IF NOT EXISTS hardware_capability_state(\n"
    "    machine_key TEXT PRIMARY KEY,\n"
    "    source_signature TEXT,\n"
    "    capability_json TEXT,\n"
    "    updated_at REAL\n"
    ")";

}  // namespace HardwareCapabilityTableSchema

// Keeps one calibration per machine model in a table of the database file at
// the path. Holds no connection between calls: each operation opens, uses and
// closes its own, one operation at a time.
class HardwareCapabilityStore final : public HardwareCapabilityStateStoring {
  public:
    // Creates the table when the file can be opened; an unusable path is not an
    // error here, every later operation then does nothing.
    explicit HardwareCapabilityStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    std::optional<HardwareCapabilityCalibration> load(const std::string& modelIdentifier) override;
    void upsert(const HardwareCapabilityCalibration& calibration) override;

  private:
    std::filesystem::path path_;
    std::mutex mutex_;
};

}  // namespace ordax
