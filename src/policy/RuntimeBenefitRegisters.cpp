/*
 * Counts samples, interventions and boundary warnings over a sliding window. Each second maps to a
 * ring bucket by remainder, and running totals change together with the buckets, so a summary
 * reads the totals instead of adding up the ring. Recording and summarising first advance the
 * window, which takes expired seconds out of the totals and expired episodes off the list; only
 * then are new counts filed. Events pass a filter of remembered ids before their messages are
 * matched, and interventions go to an episode list rather than into the buckets.
 */
#include "policy/RuntimeBenefitRegisters.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ordax {

namespace {

// Whole seconds are kept far enough from the ends of the 64-bit range that the
// differences between two of them cannot overflow.
constexpr double largestUsableSeconds = 4.0e18;

std::int64_t wholeSeconds(double seconds, std::int64_t smallest) {
    const double floored = std::floor(seconds);
    // The comparison is negated so that NaN, which fails it, also ends at the smallest value. With
    // a smallest value of 1, 0.4 gives 1 and 2.9 gives 2; positive infinity is cut to the cap
    // before the integer conversion.
    if (!(floored >= static_cast<double>(smallest))) {
        return smallest;
    }
    return static_cast<std::int64_t>(std::min(floored, largestUsableSeconds));
}

// A time that is not finite, or too far out to count in whole seconds, cannot
// be filed anywhere; such a call leaves the registers alone.
std::optional<std::int64_t> secondEpochOf(Date date) {
    // Rounds down rather than toward zero, so a time of -0.5 falls in second -1 and not in second
    // 0.
    const double seconds = std::floor(unixSeconds(date));
    if (!std::isfinite(seconds) || std::abs(seconds) > largestUsableSeconds) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::size_t RuntimeBenefitRegisters::UuidHash::operator()(const Uuid& id) const noexcept {
    std::uint64_t hash = 1469598103934665603ull;
    for (const std::uint8_t byte : id.bytes()) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

// windowSeconds_ is declared before the buckets, so it is already set when it sizes them. Its
// minimum of 1 keeps the remainder in bucketIndex defined.
RuntimeBenefitRegisters::RuntimeBenefitRegisters(double windowSeconds,
                                                 double interventionEpisodeGapSeconds,
                                                 std::string windowDisplayName)
    : windowSeconds_(wholeSeconds(windowSeconds, 1)),
      interventionEpisodeGapSeconds_(wholeSeconds(interventionEpisodeGapSeconds, 0)),
      windowDisplayName_(std::move(windowDisplayName)),
      secondBuckets_(static_cast<std::size_t>(windowSeconds_)) {}

std::size_t RuntimeBenefitRegisters::bucketIndex(std::int64_t secondEpoch) const {
    std::int64_t index = secondEpoch % windowSeconds_;
    // A negative second leaves a remainder of zero or less. With a window of 60, second -1 gives
    // -1 and then place 59.
    if (index < 0) {
        index += windowSeconds_;
    }
    return static_cast<std::size_t>(index);
}

// Each total equals the sum of its field over the buckets, so the counts must leave the totals
// before the bucket is reset.
void RuntimeBenefitRegisters::emptyBucket(SampleSecondBucket& bucket) {
    totalSampleCount_ -= bucket.sampleCount;
    totalOrdaxSampleCount_ -= bucket.ordaxSampleCount;
    totalBoundaryWarningCount_ -= bucket.boundaryWarningCount;
    bucket = SampleSecondBucket{};
}

void RuntimeBenefitRegisters::advanceWindow(std::int64_t secondEpoch) {
    if (!lastAdvancedSecondEpoch_) {
        lastAdvancedSecondEpoch_ = secondEpoch;
    } else if (secondEpoch > *lastAdvancedSecondEpoch_) {
        const std::int64_t newest = *lastAdvancedSecondEpoch_;
        // A jump of a full window or more expires every second held, so the ring is cleared at
        // once and the loop below runs for fewer steps than the window has seconds.
        if (secondEpoch - newest >= windowSeconds_) {
            clearAllBuckets();
        } else {
            for (std::int64_t second = newest + 1; second <= secondEpoch; ++second) {
                SampleSecondBucket& bucket = secondBuckets_[bucketIndex(second)];
                // With a window of 60, moving from 100 to 103 visits the places of 101 to 103 and
                // drops seconds 41 to 43 where they are still held.
                if (bucket.secondEpoch == second - windowSeconds_) {
                    emptyBucket(bucket);
                }
            }
        }
        lastAdvancedSecondEpoch_ = secondEpoch;
    }
    pruneInterventionEpisodes(secondEpoch - windowSeconds_ + 1);
}

void RuntimeBenefitRegisters::clearAllBuckets() {
    // A bucket is given its second just before a count is added to it, so zero totals mean that no
    // bucket is in use and the refill can be skipped.
    if (totalSampleCount_ == 0 && totalOrdaxSampleCount_ == 0 && totalBoundaryWarningCount_ == 0) {
        return;
    }
    std::fill(secondBuckets_.begin(), secondBuckets_.end(), SampleSecondBucket{});
    totalSampleCount_ = 0;
    totalOrdaxSampleCount_ = 0;
    totalBoundaryWarningCount_ = 0;
}

void RuntimeBenefitRegisters::replaceBucket(std::size_t index, std::int64_t secondEpoch) {
    SampleSecondBucket& bucket = secondBuckets_[index];
    if (bucket.secondEpoch != SampleSecondBucket::emptySecond) {
        emptyBucket(bucket);
    }
    bucket.secondEpoch = secondEpoch;
}

// The vector keeps its size after construction, so the reference stays valid. Callers add a count
// straight away, which clearAllBuckets relies on.
RuntimeBenefitRegisters::SampleSecondBucket& RuntimeBenefitRegisters::bucketFor(
    std::int64_t secondEpoch) {
    const std::size_t index = bucketIndex(secondEpoch);
    if (secondBuckets_[index].secondEpoch != secondEpoch) {
        replaceBucket(index, secondEpoch);
    }
    return secondBuckets_[index];
}

void RuntimeBenefitRegisters::recordSample(Date timestamp, ControlAuthorityState authority) {
    const auto second = secondEpochOf(timestamp);
    if (!second) {
        return;
    }
    advanceWindow(*second);
    // A sample older than the window would share its bucket with a live second
    // and wipe that second's counts; it is dropped instead.
    if (*second <= *lastAdvancedSecondEpoch_ - windowSeconds_) {
        return;
    }
    SampleSecondBucket& bucket = bucketFor(*second);
    ++bucket.sampleCount;
    ++totalSampleCount_;
    if (authority == ControlAuthorityState::ordax) {
        ++bucket.ordaxSampleCount;
        ++totalOrdaxSampleCount_;
    }
}

// The set and the queue hold the same ids, the queue in order of arrival. Seeing an id again does
// not renew its place; at a cap of 4096, the 4097th different id pushes out the first.
bool RuntimeBenefitRegisters::rememberEvent(const Uuid& id) {
    if (!processedEventIDs_.insert(id).second) {
        return false;
    }
    processedEventQueue_.push_back(id);
    while (static_cast<std::int64_t>(processedEventQueue_.size()) > processedEventIDCap_) {
        processedEventIDs_.erase(processedEventQueue_.front());
        processedEventQueue_.pop_front();
    }
    return true;
}

void RuntimeBenefitRegisters::recordEvents(const std::vector<RuntimeEvent>& events, Date now) {
    const auto newest = secondEpochOf(now);
    if (!newest) {
        return;
    }
    advanceWindow(*newest);
    const std::int64_t oldest = *newest - windowSeconds_ + 1;
    for (const RuntimeEvent& event : events) {
        // The id is remembered before the time is checked, so an event stamped later than now is
        // not counted on a later pass either, as long as its id is held.
        if (!rememberEvent(event.id)) {
            continue;
        }
        const auto second = secondEpochOf(event.timestamp);
        if (!second || *second < oldest || *second > *newest) {
            continue;
        }
        const bool intervention = std::any_of(
            std::begin(interventionMessagePrefixes), std::end(interventionMessagePrefixes),
            [&](std::string_view prefix) { return startsWith(event.message, prefix); });
        if (intervention) {
            recordInterventionEvent(*second);
        }
        if (startsWith(event.message, boundaryWarningMessagePrefix)) {
            recordBoundaryWarning(*second);
        }
    }
}

void RuntimeBenefitRegisters::recordInterventionEvent(std::int64_t secondEpoch) {
    if (interventionEpisodeHeadIndex_ < interventionEpisodes_.size()) {
        InterventionEpisode& last = interventionEpisodes_.back();
        // Episodes stay ordered by their end because an event earlier than the last end is
        // ignored.
        if (last.endSecondEpoch > secondEpoch) {
            return;
        }
        // Each extension moves the end, so a chain of close events stays one episode however long
        // it grows. With a gap of 60, an event 59 seconds after the end extends it and one 60
        // seconds after starts another; a gap of 0 never merges.
        if (secondEpoch - last.endSecondEpoch < interventionEpisodeGapSeconds_) {
            last.endSecondEpoch = secondEpoch;
            return;
        }
    }
    interventionEpisodes_.push_back({secondEpoch, secondEpoch});
}

void RuntimeBenefitRegisters::recordBoundaryWarning(std::int64_t secondEpoch) {
    SampleSecondBucket& bucket = bucketFor(secondEpoch);
    ++bucket.boundaryWarningCount;
    ++totalBoundaryWarningCount_;
}

void RuntimeBenefitRegisters::pruneInterventionEpisodes(std::int64_t cutoffSecondEpoch) {
    // The order by end lets the scan stop at the first episode still reaching into the window. An
    // episode counts until its end has expired, even if its start is older.
    while (interventionEpisodeHeadIndex_ < interventionEpisodes_.size() &&
           interventionEpisodes_[interventionEpisodeHeadIndex_].endSecondEpoch <
               cutoffSecondEpoch) {
        ++interventionEpisodeHeadIndex_;
    }
    // Cutting waits until at least half the list has expired, so it never moves more episodes than
    // it removes. A head of 300 cuts a list of 600 but not one of 601.
    if (interventionEpisodeHeadIndex_ >= 257 &&
        interventionEpisodes_.size() <= 2 * interventionEpisodeHeadIndex_) {
        interventionEpisodes_.erase(interventionEpisodes_.begin(),
                                    interventionEpisodes_.begin() +
                                        static_cast<std::ptrdiff_t>(interventionEpisodeHeadIndex_));
        interventionEpisodeHeadIndex_ = 0;
    }
}

RuntimeBenefitSummary RuntimeBenefitRegisters::summary(Date now) {
    // Advancing here lets old counts expire even when nothing new was recorded. With an unusable
    // time the totals are reported as they stand.
    if (const auto second = secondEpochOf(now)) {
        advanceWindow(*second);
    }
    RuntimeBenefitSummary result;
    result.windowDisplayName = windowDisplayName_;
    result.sampleCount = totalSampleCount_;
    result.ordaxActiveRatio = totalSampleCount_ < 1 ? 0
                                                    : static_cast<double>(totalOrdaxSampleCount_) /
                                                          static_cast<double>(totalSampleCount_);
    result.interventionCount =
        static_cast<std::int64_t>(interventionEpisodes_.size() - interventionEpisodeHeadIndex_);
    result.boundaryWarningCount = totalBoundaryWarningCount_;
    return result;
}

}  // namespace ordax
