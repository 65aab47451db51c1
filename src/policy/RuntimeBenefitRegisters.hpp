#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/RuntimeEvent.hpp"
#include "shared/Uuid.hpp"

namespace ordax {

struct RuntimeBenefitSummary {
    std::string windowDisplayName;
    std::int64_t sampleCount = 0;
    double ordaxActiveRatio = 0;
    std::int64_t interventionCount = 0;
    std::int64_t boundaryWarningCount = 0;

    bool operator==(const RuntimeBenefitSummary&) const = default;
};

// Rolling counters of what the controller did for the user over a long window:
// samples taken, the share with the control loop in charge of the fans,
// intervention episodes and boundary-pressure warnings.
//
// Time is counted in whole seconds since 1970 ("second epochs"). Memory stays
// bounded whatever runs through it: one bucket per second of the window, at
// most `processedEventIDCap` remembered event ids, and an episode list whose
// expired prefix is cut once it is long. A call only moves the window forward.
class RuntimeBenefitRegisters {
  public:
    struct SampleSecondBucket {
        static constexpr std::int64_t emptySecond = std::numeric_limits<std::int64_t>::min();

        std::int64_t secondEpoch = emptySecond;
        std::int64_t sampleCount = 0;
        std::int64_t ordaxSampleCount = 0;
        std::int64_t boundaryWarningCount = 0;
    };

    struct InterventionEpisode {
        std::int64_t startSecondEpoch = 0;
        std::int64_t endSecondEpoch = 0;
    };

    static constexpr std::int64_t defaultProcessedEventIDCap = 4096;

    // Runtime-event message beginnings that mark an intervention or a
    // boundary-pressure warning.
    static constexpr std::string_view interventionMessagePrefixes[] = {
        "Mode changed to Quiet Hybrid",
        "Burst pre-cooling activated",
        "Hybrid takeover near boundary:",
    };
    static constexpr std::string_view boundaryWarningMessagePrefix =
        "Repeated boundary pressure while in ";

    // The window is floored to whole seconds and at least 1; the gap floored and
    // at least 0.
    RuntimeBenefitRegisters(double windowSeconds, double interventionEpisodeGapSeconds,
                            std::string windowDisplayName);

    void recordSample(Date timestamp, ControlAuthorityState authority);
    // Each event counts at most once, however often it is passed in; events
    // outside the window at `now` are remembered but never counted.
    void recordEvents(const std::vector<RuntimeEvent>& events, Date now);
    RuntimeBenefitSummary summary(Date now);

    std::int64_t windowSeconds() const { return windowSeconds_; }
    std::int64_t interventionEpisodeGapSeconds() const { return interventionEpisodeGapSeconds_; }
    const std::string& windowDisplayName() const { return windowDisplayName_; }
    const std::vector<SampleSecondBucket>& secondBuckets() const { return secondBuckets_; }
    std::optional<std::int64_t> lastAdvancedSecondEpoch() const { return lastAdvancedSecondEpoch_; }
    std::int64_t totalSampleCount() const { return totalSampleCount_; }
    std::int64_t totalOrdaxSampleCount() const { return totalOrdaxSampleCount_; }
    std::int64_t totalBoundaryWarningCount() const { return totalBoundaryWarningCount_; }
    const std::vector<InterventionEpisode>& interventionEpisodes() const {
        return interventionEpisodes_;
    }
    std::size_t interventionEpisodeHeadIndex() const { return interventionEpisodeHeadIndex_; }
    std::size_t processedEventIDCount() const { return processedEventQueue_.size(); }
    bool hasProcessed(const Uuid& id) const { return processedEventIDs_.contains(id); }
    std::int64_t processedEventIDCap() const { return processedEventIDCap_; }

  private:
    struct UuidHash {
        std::size_t operator()(const Uuid& id) const noexcept;
    };

    std::size_t bucketIndex(std::int64_t secondEpoch) const;
    void advanceWindow(std::int64_t secondEpoch);
    void replaceBucket(std::size_t index, std::int64_t secondEpoch);
    SampleSecondBucket& bucketFor(std::int64_t secondEpoch);
    void emptyBucket(SampleSecondBucket& bucket);
    void recordInterventionEvent(std::int64_t secondEpoch);
    void recordBoundaryWarning(std::int64_t secondEpoch);
    void pruneInterventionEpisodes(std::int64_t cutoffSecondEpoch);
    void clearAllBuckets();
    bool rememberEvent(const Uuid& id);

    std::int64_t windowSeconds_;
    std::int64_t interventionEpisodeGapSeconds_;
    std::string windowDisplayName_;
    std::vector<SampleSecondBucket> secondBuckets_;
    std::optional<std::int64_t> lastAdvancedSecondEpoch_;
    std::int64_t totalSampleCount_ = 0;
    std::int64_t totalOrdaxSampleCount_ = 0;
    std::int64_t totalBoundaryWarningCount_ = 0;
    std::vector<InterventionEpisode> interventionEpisodes_;
    std::size_t interventionEpisodeHeadIndex_ = 0;
    std::unordered_set<Uuid, UuidHash> processedEventIDs_;
    std::deque<Uuid> processedEventQueue_;
    std::int64_t processedEventIDCap_ = defaultProcessedEventIDCap;
};

}  // namespace ordax
