#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/Clock.hpp"
#include "shared/Protocols.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// The live writer of the capture database: one connection for the store's
// whole life, the schema created and upgraded at open, each write its own
// statement and its own commit. Recording is best effort: nothing fails towards
// the caller, and a lost row never disturbs fan control. Operations run one at
// a time, so a sample insert and the read of its row id stay together.
class SQLiteStore final : public PersistentStore {
  public:
    // The profiling service holds the file's lock for short stretches during a
    // capture; the live store waits this long instead of losing the row.
    static constexpr std::chrono::milliseconds kBusyTimeout{2000};

    // Creates the file's folder when missing and puts the file in write-ahead
    // logging. A file that still cannot be opened (say, under a folder that
    // cannot be made) gives a store whose writes do nothing.
    explicit SQLiteStore(const std::filesystem::path& path,
                         std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    // The samples recorded at or after `since`, oldest first, each with its
    // probes when they were stored.
    std::vector<TelemetrySample> recentTelemetrySamples(Date since) noexcept;

    bool isOpen() const { return connection_.isOpen(); }

    // Told of each change between samples being stored and not: the store's
    // reason when a write fails after a stored one (or the first write fails),
    // nullopt when a write succeeds after failed ones. Called on the writing
    // thread, under the store's lock: it must not wait, nor call the store.
    // An empty observer stops the calls; once set returns, none is under way.
    using SampleWriteObserver = std::function<void(const std::optional<std::string>& failure)>;
    void observeSampleWrites(SampleWriteObserver observer) noexcept;

  protected:
    void storeSample(const TelemetrySample& sample, ControlMode mode,
                     ControlAuthorityState authority) noexcept override;
    void storeControlEvent(const ControlDecision& decision, std::optional<std::int64_t> runID,
                           const std::vector<ControlEventFlag>& flags,
                           const std::optional<DecisionAttribution>& attribution,
                           ControlAuthorityState authority) noexcept override;
    void storeRuntimeEvent(const RuntimeEvent& event) noexcept override;

  private:
    // The reason the sample or its probes were not stored; nullopt when stored.
    std::optional<std::string> insertSample(const TelemetrySample& sample, ControlMode mode,
                                            ControlAuthorityState authority);
    void noteSampleWrite(std::optional<std::string> failure);
    void insertControlEvent(const ControlDecision& decision, std::optional<std::int64_t> runID,
                            const std::vector<ControlEventFlag>& flags,
                            const std::optional<DecisionAttribution>& attribution,
                            ControlAuthorityState authority);
    void insertRuntimeEvent(const RuntimeEvent& event);
    std::vector<TelemetrySample> selectSamples(Date since);

    std::mutex mutex_;
    const std::shared_ptr<const Clock> clock_;
    SQLiteConnection connection_;
    SampleWriteObserver sampleWriteObserver_;
    // Within a streak of failed sample writes; only changes are told.
    bool sampleWritesFailing_ = false;
};

}  // namespace ordax
