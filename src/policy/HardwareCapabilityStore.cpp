#include "policy/HardwareCapabilityStore.hpp"

#include "shared/Json.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

namespace {

constexpr std::string_view kSelectSQL =
    "SELECT capability_json FROM hardware_capability_state WHERE machine_key = ? LIMIT 1";

constexpr std::string_view kUpsertSQL =
    "INSERT INTO hardware_capability_state "
    "(machine_key, source_signature, capability_json, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(machine_key) DO UPDATE SET "
    "source_signature = excluded.source_signature, "
    "capability_json = excluded.capability_json, "
    "updated_at = excluded.updated_at";

// Object keys come out sorted: the JSON object keeps its keys in order. A
// non-finite number or text that is not valid UTF-8 cannot be written.
std::optional<std::string> encodedCalibration(const HardwareCapabilityCalibration& calibration) {
    try {
        return encodeJSONSortedKeys(Json(calibration));
    } catch (const JSONEncodingError&) {
        return std::nullopt;
    }
}

}  // namespace

HardwareCapabilityStore::HardwareCapabilityStore(std::filesystem::path path)
    : path_(std::move(path)) {
    const SQLiteConnection connection(path_);
    if (connection) {
        connection.execute(HardwareCapabilityTableSchema::createTableStatement);
    }
}

std::optional<HardwareCapabilityCalibration> HardwareCapabilityStore::load(
    const std::string& modelIdentifier) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection connection(path_);
    SQLiteStatement statement = connection.prepare(kSelectSQL);
    if (!statement.bindText(1, modelIdentifier) || statement.step() != SQLiteStatement::Step::row) {
        return std::nullopt;
    }
    const auto text = statement.optionalText(0);
    if (!text) {
        return std::nullopt;
    }
    // A row that no longer decodes is as good as none: the tracker starts afresh
    // and overwrites it at its next change.
    try {
        return decodeJSONText<HardwareCapabilityCalibration>(*text);
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
}

void HardwareCapabilityStore::upsert(const HardwareCapabilityCalibration& calibration) {
    std::lock_guard lock(mutex_);
    const SQLiteConnection connection(path_);
    SQLiteStatement statement = connection.prepare(kUpsertSQL);
    if (!statement) {
        return;
    }
    const auto json = encodedCalibration(calibration);
    if (!json) {
        return;
    }
    statement.bindText(1, calibration.modelIdentifier);
    statement.bindText(2, calibration.sourceSignature);
    statement.bindText(3, *json);
    statement.bindDouble(4, unixSeconds(calibration.updatedAt));
    statement.step();
}

}  // namespace ordax
