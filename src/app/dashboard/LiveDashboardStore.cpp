/*
 * Collects trend points, throttle warnings and runtime events in buffers and copies them to the
 * lists the dashboard reads. Each new sample goes through `appendHistory`, which extends the
 * buffers, trims them by time and then by count, and publishes them if the dashboard is visible,
 * stepping the revision last. While it is hidden only the buffers move on, so whoever opens the
 * gate has to call `publishBufferedState` to bring the lists up to date at once. The plain setters
 * ignore the gate: they assign and emit right away.
 */
#include "app/dashboard/LiveDashboardStore.hpp"

#include <algorithm>
#include <utility>

namespace ordax {

namespace {

// The first day of year 1, as far back as a date reaches: every sample is a
// whole refresh interval after it.
constexpr Date distantPast = dateFromReferenceSeconds(-63'114'076'800.0);

// The name and the length describe the same span (86'400 s are 24 hours), so they have to be
// changed together.
constexpr const char* benefitWindowName = "24 Hours";
constexpr double benefitWindowSeconds = 86'400;
constexpr double benefitEpisodeGapSeconds = 45;

// Drops the leading run of elements older than the cutoff. Only that run is
// looked at: the lists are kept in time order, and a full scan at four points a
// second over 1,202 points would be wasted.
template <class List, class Timestamp>
void trimOrderedHistory(List& list, Date cutoff, Timestamp timestamp) {
    if (list.empty()) {
        return;
    }
    // A point exactly at the cutoff stays: with a cutoff of 700 s, 699.75 goes and 700 is kept. If
    // every element is older, the search ends at `end()` and the erase empties the list.
    const auto firstKept = std::find_if(list.begin(), list.end(), [&](const auto& element) {
        return timestamp(element) >= cutoff;
    });
    list.erase(list.begin(), firstKept);
}

// Keeps the last `maxCount` elements, so the list must be in time order for these to be the
// newest. With 1,203 points and a cap of 1,202 exactly one is dropped from the front.
template <class List>
void trimToTailCount(List& list, std::size_t maxCount) {
    if (maxCount < 1) {
        list.clear();
    } else if (list.size() > maxCount) {
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(maxCount));
    }
}

// A point of the same time as the last one replaces it; otherwise it is added.
template <class List, class Element = typename List::value_type>
void appendOrReplaceLast(List& list, Element element) {
    // Only the last element is compared, so callers must feed points in time order. An older time
    // would be added at the end and break the order that the trimming relies on.
    if (!list.empty() && list.back().timestamp == element.timestamp) {
        list.back() = std::move(element);
    } else {
        list.push_back(std::move(element));
    }
}

// At four points a second a 300 s window holds 1,201 points, both ends included, so the cap of
// 1,202 takes effect only for a faster feed.
template <class List>
void trimWindow(List& list, Date cutoff) {
    trimOrderedHistory(list, cutoff, [](const auto& element) { return element.timestamp; });
    trimToTailCount(list, LiveDashboardStore::historyPointCap);
}

// The window is measured back from the sample's own time, not from the clock: a sample at 1,000 s
// gives a cutoff of 700 s.
Date cutoffFor(const TelemetrySample& sample) {
    return sample.timestamp - Seconds(LiveDashboardStore::historyWindowSeconds);
}

}  // namespace

// Both refresh times start in the distant past so that the first sample is due at once. The
// summary gets its window name here so that it can be shown before the first real summary arrives.
LiveDashboardStore::LiveDashboardStore(std::string initialBuildVersionLabel, QObject* parent)
    : QObject(parent),
      buildVersionLabel_(std::move(initialBuildVersionLabel)),
      lastTrendRefreshAt_(distantPast),
      lastCardRefreshAt_(distantPast),
      benefitRegisters_(benefitWindowSeconds, benefitEpisodeGapSeconds, benefitWindowName) {
    benefitSummary_.windowDisplayName = benefitWindowName;
}

// One due condition is enough. With the last trend refresh at 10.0 s and the last card refresh at
// 9.1 s, a sample at 10.2 s is too early for the trend (0.2 s) but due for the cards (1.1 s). The
// clocks are only read here; the caller has to advance them.
bool LiveDashboardStore::shouldRefresh(Date sampleTimestamp) const {
    return (sampleTimestamp - lastTrendRefreshAt_).count() >= trendRefreshIntervalSeconds ||
           sampleHistory_.empty() ||
           (sampleTimestamp - lastCardRefreshAt_).count() >= cardRefreshIntervalSeconds ||
           !latestSample_.has_value();
}

// The signals go out one after another, so a handler of an early one can still see another list in
// its former state. Once `trendRevisionChanged` is sent, the sample, preview and throttle
// histories all include this sample.
void LiveDashboardStore::appendHistory(const TelemetrySample& sample,
                                       const std::optional<ControlDecision>& previewDecision,
                                       bool previewActive, const ThrottleAssessment& assessment) {
    const Date cutoff = cutoffFor(sample);
    TelemetrySample compacted = sample.compactedForTrendHistory();
    // Copying the whole history of deep samples for every new one cost more
    // than the rest of the dashboard together: while the published list keeps
    // up with the buffer, it takes the same step.
    if (dashboardIsUserVisible_ && sampleHistoryMatchesBuffer_) {
        // Two equal lists stay equal when both take the same append and the same trim, which is
        // why no full copy is needed. The point is copied here because the buffer takes it by move
        // below.
        appendOrReplaceLast(sampleHistory_, compacted);
        trimWindow(sampleHistory_, cutoff);
    } else {
        // From the first hidden sample on the published list lags behind, and it may not be
        // stepped again until a full copy has made the two equal.
        sampleHistoryMatchesBuffer_ = false;
    }
    appendOrReplaceLast(bufferedSampleHistory_, std::move(compacted));
    trimWindow(bufferedSampleHistory_, cutoff);

    if (!previewActive) {
        clearPreview();
    } else {
        if (auto point = previewPoint(sample.timestamp, previewDecision)) {
            appendOrReplaceLast(bufferedPreviewHistory_, *point);
        }
        // Trimming runs even when the decision gave no point, so old preview points still leave
        // the window.
        trimWindow(bufferedPreviewHistory_, cutoff);
    }

    recordThrottleAssessment(sample, assessment);

    if (dashboardIsUserVisible_) {
        if (!sampleHistoryMatchesBuffer_) {
            sampleHistory_.assign(bufferedSampleHistory_.begin(), bufferedSampleHistory_.end());
            sampleHistoryMatchesBuffer_ = true;
        }
        emit sampleHistoryChanged();
        previewHistory_ = bufferedPreviewHistory_;
        emit previewHistoryChanged();
        stepTrendRevision();
    }
}

// Can be called apart from `appendHistory`; it then announces the throttle history but does not
// step the trend revision.
void LiveDashboardStore::recordThrottleAssessment(const TelemetrySample& sample,
                                                  const ThrottleAssessment& assessment) {
    appendOrReplaceLast(bufferedThrottleHistory_,
                        ThrottleWarningTrendPoint{sample.timestamp, assessment.isWarning});
    trimWindow(bufferedThrottleHistory_, cutoffFor(sample));
    if (dashboardIsUserVisible_) {
        throttleHistory_ = bufferedThrottleHistory_;
        emit throttleHistoryChanged();
    }
}

// Fans at zero are left out of the mean instead of pulling it down: speeds of 0, 2,000 and 3,000
// give 2,500.
std::optional<PreviewFanTrendPoint> LiveDashboardStore::previewPoint(
    Date timestamp, const std::optional<ControlDecision>& decision) {
    if (!decision) {
        return std::nullopt;
    }
    double sum = 0;
    std::size_t count = 0;
    for (const double rpm : decision->clampedRPM) {
        if (rpm > 0) {
            sum += rpm;
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return PreviewFanTrendPoint{timestamp, sum / static_cast<double>(count)};
}

// `appendHistory` calls this for every sample without an active preview, so the early return keeps
// the signals quiet once there is nothing left to clear. While hidden, the published line is left
// as it is and does not count as something to clear.
void LiveDashboardStore::clearPreview() {
    if (!latestPreviewDecision_ && bufferedPreviewHistory_.empty() &&
        (!dashboardIsUserVisible_ || previewHistory_.empty())) {
        return;
    }
    latestPreviewDecision_.reset();
    emit latestPreviewDecisionChanged();
    bufferedPreviewHistory_.clear();
    if (dashboardIsUserVisible_) {
        previewHistory_.clear();
        emit previewHistoryChanged();
    }
}

// Walks the list backwards to get the newest first: of 200 events, indices 199 down to 40 are kept
// and 199 becomes the first.
void LiveDashboardStore::applyEventSnapshot(const std::vector<RuntimeEvent>& events) {
    const std::size_t kept = std::min(events.size(), runtimeEventHistoryCount);
    const auto newest = events.rbegin();
    const auto oldestKept = newest + static_cast<std::ptrdiff_t>(kept);
    // Compared in place: the same list comes every second, and a copy of it
    // for the comparison alone would be one more allocation per event.
    if (std::equal(newest, oldestKept, bufferedEvents_.begin(), bufferedEvents_.end())) {
        // This return comes before publishing, so events buffered while hidden are not published
        // by sending the same list again; `publishBufferedState` does that.
        return;
    }
    bufferedEvents_.assign(newest, oldestKept);
    if (dashboardIsUserVisible_ && events_ != bufferedEvents_) {
        events_ = bufferedEvents_;
        emit eventsChanged();
    }
}

// Does not look at the gate and announces every list, changed or not. The revision is stepped last
// so that its listeners find all lists already replaced.
void LiveDashboardStore::publishBufferedState() {
    sampleHistory_.assign(bufferedSampleHistory_.begin(), bufferedSampleHistory_.end());
    sampleHistoryMatchesBuffer_ = true;
    emit sampleHistoryChanged();
    previewHistory_ = bufferedPreviewHistory_;
    emit previewHistoryChanged();
    throttleHistory_ = bufferedThrottleHistory_;
    emit throttleHistoryChanged();
    events_ = bufferedEvents_;
    emit eventsChanged();
    stepTrendRevision();
}

void LiveDashboardStore::stepTrendRevision() {
    ++trendRevision_;
    emit trendRevisionChanged();
}

void LiveDashboardStore::setLatestSample(std::optional<TelemetrySample> sample) {
    latestSample_ = std::move(sample);
    emit latestSampleChanged();
}

void LiveDashboardStore::setLatestDecision(std::optional<ControlDecision> decision) {
    latestDecision_ = std::move(decision);
    emit latestDecisionChanged();
}

void LiveDashboardStore::setLatestPreviewDecision(std::optional<ControlDecision> decision) {
    latestPreviewDecision_ = std::move(decision);
    emit latestPreviewDecisionChanged();
}

void LiveDashboardStore::setStatus(ControlStatus status) {
    status_ = status;
    emit statusChanged();
}

void LiveDashboardStore::setControlAuthorityState(ControlAuthorityState state) {
    controlAuthorityState_ = state;
    emit controlAuthorityStateChanged();
}

void LiveDashboardStore::setThrottleWarning(bool warning) {
    throttleWarning_ = warning;
    emit throttleWarningChanged();
}

void LiveDashboardStore::setThrottleAssessment(ThrottleAssessment assessment) {
    throttleAssessment_ = std::move(assessment);
    emit throttleAssessmentChanged();
}

void LiveDashboardStore::setGpuClockWindowAnalysisConfig(GPUClockWindowAnalysisConfig config) {
    gpuClockWindowAnalysisConfig_ = config;
    emit gpuClockWindowAnalysisConfigChanged();
}

// Replaces the whole summary, including the window name set in the constructor, so the new one has
// to carry its own.
void LiveDashboardStore::setBenefitSummary(RuntimeBenefitSummary summary) {
    benefitSummary_ = std::move(summary);
    emit benefitSummaryChanged();
}

void LiveDashboardStore::setBuildVersionLabel(std::string label) {
    buildVersionLabel_ = std::move(label);
    emit buildVersionLabelChanged();
}

void LiveDashboardStore::setBuildVersionDetail(std::string detail) {
    buildVersionDetail_ = std::move(detail);
    emit buildVersionDetailChanged();
}

}  // namespace ordax
