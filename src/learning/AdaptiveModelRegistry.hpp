#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Clock.hpp"
#include "shared/EnumText.hpp"
#include "shared/EventRing.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// Where a stored model stands. The pointer of active_model_state, not the
// status, says which model is in use; statuses steer the fallback choice, the
// legacy migration and rollbacks. A quarantined model is never chosen again.
enum class AdaptiveModelStatus { active, previous, inactive, quarantined };

template <>
struct EnumTraits<AdaptiveModelStatus> {
    static constexpr std::array<std::pair<AdaptiveModelStatus, std::string_view>, 4> cases{{
        {AdaptiveModelStatus::active, "active"},
        {AdaptiveModelStatus::previous, "previous"},
        {AdaptiveModelStatus::inactive, "inactive"},
        {AdaptiveModelStatus::quarantined, "quarantined"},
    }};
};

// One row of the registry: its id and its decoded model.
struct StoredAdaptiveModel {
    std::int64_t id = 0;
    AdaptiveLeadModel model;

    bool operator==(const StoredAdaptiveModel&) const = default;
};

// One machine's registry of adaptive lead-risk models on a connection the
// caller opened and keeps: every stored model with its status, and the one
// pointer to the model in use. The reads repair the registry as they go, and
// each repair leaves a runtime event in the ring.
//
// Database failures throw ProfilingServiceError::databaseError with the failing
// step's fixed text; a model that does not encode or decode throws the JSON
// error unchanged. Nothing runs in a transaction: writes made before a failure stay.
class AdaptiveModelRegistry {
  public:
    // The note on a row that a bootstrap inserts.
    static constexpr std::string_view kBootstrapNote = "bootstrap default adaptive model";

    AdaptiveModelRegistry(const SQLiteConnection& db, std::string machineKey, const Clock& clock,
                          EventRing& events);

    // The start-up read: the model in use, after moving a legacy pointer to
    // this machine's key, resetting a thermal-only model, quarantining one
    // that fails the guardrails and bootstrapping the default where there is
    // none. Every successful path gives a model.
    StoredAdaptiveModel activeAdaptiveModel();

    // The id in use for the machine, adopting the newest non-quarantined
    // pointer of another key when the machine has none.
    std::optional<std::int64_t> activeModelID();
    // The machine's own pointer, whatever the status of the model it names.
    std::optional<std::int64_t> exactActiveModelID();
    // The newest pointer of any key whose model is not quarantined.
    std::optional<std::int64_t> latestKnownActiveModelID();
    void setActiveModelState(std::int64_t activeModelID);

    // Absent when the row or its JSON is missing.
    std::optional<AdaptiveLeadModel> adaptiveModel(std::int64_t id);
    // An id that matches no row changes nothing.
    void updateAdaptiveModelStatus(std::int64_t id, AdaptiveModelStatus status,
                                   const std::optional<std::string>& quarantineReason);
    std::int64_t insertAdaptiveModel(AdaptiveModelStatus status, const AdaptiveLeadModel& model,
                                     const std::optional<std::string>& quarantineReason);

    // The best valid fallback other than excludingID: previous before active
    // before inactive before any other status, newest first within a status.
    // Rows that do not decode or fail the guardrails are passed over.
    std::optional<StoredAdaptiveModel> latestValidAdaptiveModel(std::int64_t excludingID);
    // The newest "previous" row, unvalidated.
    std::optional<StoredAdaptiveModel> previousAdaptiveModel();

    // Stores the default as "active" and points the machine at it.
    StoredAdaptiveModel bootstrapDefaultAdaptiveModel();
    // Quarantines one model with its reasons joined, then activates the best
    // fallback or, without one, a fresh copy of the default.
    StoredAdaptiveModel quarantineModelAndRecover(std::int64_t invalidModelID,
                                                  const std::vector<std::string>& reasons);

    const std::string& machineKey() const { return machineKey_; }

  private:
    void report(std::string message, EventLevel level, RuntimeEventType type);
    double nowUnixSeconds() const;

    const SQLiteConnection& db_;
    std::string machineKey_;
    const Clock& clock_;
    EventRing& events_;
};

}  // namespace ordax
