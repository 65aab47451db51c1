#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "policy/ClockWindowAnalysis.hpp"
#include "policy/FixedViewportTrend.hpp"
#include "policy/RuntimeBenefitRegisters.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/RuntimeEvent.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/ThrottleAssessment.hpp"

namespace ordax {

// One point of the fan line the loop would drive while the system has the fans.
struct PreviewFanTrendPoint {
    Date timestamp{};
    double averageRPM = 0;

    Date id() const { return timestamp; }
    bool operator==(const PreviewFanTrendPoint&) const = default;
};

// A warning history over a window, kept beside the live store for the chart's
// overlay. Created with the store and owned by it.
class LiveThrottleOverlayStore final : public QObject {
    Q_OBJECT

  public:
    explicit LiveThrottleOverlayStore(double historyWindowSeconds, QObject* parent = nullptr)
        : QObject(parent), historyWindowSeconds_(historyWindowSeconds) {}

    const std::vector<ThrottleWarningTrendPoint>& warningHistory() const { return warningHistory_; }
    double historyWindowSeconds() const { return historyWindowSeconds_; }

  private:
    std::vector<ThrottleWarningTrendPoint> warningHistory_;
    double historyWindowSeconds_;
};

// The dashboard's only source of live values: rolling trend histories of the
// last 300 s, the newest runtime events, and the latest sample, decisions,
// status, assessment and benefit counters. Main thread only.
//
// The histories grow in private buffers and reach the published lists only
// while the dashboard can be seen (the publishing gate); a hidden dashboard
// costs list upkeep and nothing more, and one call publishes everything when
// it shows again.
//
// Each published field has a signal, sent right after the field is assigned.
// Assignments follow the feed's and the store's own rules: some fields are
// assigned, and announced, on every call even when nothing changed.
class LiveDashboardStore final : public QObject {
    Q_OBJECT

  public:
    static constexpr double historyWindowSeconds = 300.0;
    static constexpr double trendRefreshIntervalSeconds = 0.25;
    static constexpr double cardRefreshIntervalSeconds = 1.0;
    static constexpr std::size_t runtimeEventHistoryCount = 160;
    // A cap apart from the window: the window alone would not bound a history
    // fed faster than four points a second.
    static constexpr std::size_t historyPointCap = 1202;
    static constexpr const char* initialBuildVersionDetail = "Build identity pending";

    explicit LiveDashboardStore(std::string initialBuildVersionLabel, QObject* parent = nullptr);

    // Whether the feed has anything to refresh for a sample of this time.
    bool shouldRefresh(Date sampleTimestamp) const;
    // Adds one trend point to every history (the preview line only while
    // `previewActive`), then publishes the sample and preview histories with
    // one revision step when the gate is open.
    void appendHistory(const TelemetrySample& sample,
                       const std::optional<ControlDecision>& previewDecision, bool previewActive,
                       const ThrottleAssessment& assessment);
    void recordThrottleAssessment(const TelemetrySample& sample,
                                  const ThrottleAssessment& assessment);
    // The mean of the decision's positive clamped speeds; absent without any.
    static std::optional<PreviewFanTrendPoint> previewPoint(
        Date timestamp, const std::optional<ControlDecision>& decision);
    void clearPreview();
    // Events in chronological order; keeps the newest 160, newest first.
    void applyEventSnapshot(const std::vector<RuntimeEvent>& events);
    // Publishes every buffer and steps the trend revision once.
    void publishBufferedState();

    // The publishing gate.
    bool dashboardIsUserVisible() const { return dashboardIsUserVisible_; }
    void setDashboardIsUserVisible(bool visible) { dashboardIsUserVisible_ = visible; }

    // The feed's refresh clocks: sample times, not wall-clock times.
    Date lastTrendRefreshAt() const { return lastTrendRefreshAt_; }
    void setLastTrendRefreshAt(Date at) { lastTrendRefreshAt_ = at; }
    Date lastCardRefreshAt() const { return lastCardRefreshAt_; }
    void setLastCardRefreshAt(Date at) { lastCardRefreshAt_ = at; }

    RuntimeBenefitRegisters& benefitRegisters() { return benefitRegisters_; }
    const LiveThrottleOverlayStore& liveThrottleOverlay() const { return liveThrottleOverlay_; }

    // Published fields.
    const std::optional<TelemetrySample>& latestSample() const { return latestSample_; }
    const std::optional<ControlDecision>& latestDecision() const { return latestDecision_; }
    const std::optional<ControlDecision>& latestPreviewDecision() const {
        return latestPreviewDecision_;
    }
    const std::vector<RuntimeEvent>& events() const { return events_; }
    const std::vector<TelemetrySample>& sampleHistory() const { return sampleHistory_; }
    const std::vector<PreviewFanTrendPoint>& previewHistory() const { return previewHistory_; }
    const std::vector<ThrottleWarningTrendPoint>& throttleHistory() const {
        return throttleHistory_;
    }
    std::uint64_t trendRevision() const { return trendRevision_; }
    ControlStatus status() const { return status_; }
    ControlAuthorityState controlAuthorityState() const { return controlAuthorityState_; }
    bool throttleWarning() const { return throttleWarning_; }
    const ThrottleAssessment& throttleAssessment() const { return throttleAssessment_; }
    const GPUClockWindowAnalysisConfig& gpuClockWindowAnalysisConfig() const {
        return gpuClockWindowAnalysisConfig_;
    }
    const RuntimeBenefitSummary& benefitSummary() const { return benefitSummary_; }
    const std::string& buildVersionLabel() const { return buildVersionLabel_; }
    const std::string& buildVersionDetail() const { return buildVersionDetail_; }

    // Written by the feed, the mode paths and the build-identity step; each
    // call assigns and announces.
    void setLatestSample(std::optional<TelemetrySample> sample);
    void setLatestDecision(std::optional<ControlDecision> decision);
    void setLatestPreviewDecision(std::optional<ControlDecision> decision);
    void setStatus(ControlStatus status);
    void setControlAuthorityState(ControlAuthorityState state);
    void setThrottleWarning(bool warning);
    void setThrottleAssessment(ThrottleAssessment assessment);
    void setGpuClockWindowAnalysisConfig(GPUClockWindowAnalysisConfig config);
    void setBenefitSummary(RuntimeBenefitSummary summary);
    void setBuildVersionLabel(std::string label);
    void setBuildVersionDetail(std::string detail);

    // The buffers behind the published histories.
    const std::deque<TelemetrySample>& bufferedSampleHistory() const {
        return bufferedSampleHistory_;
    }
    const std::vector<PreviewFanTrendPoint>& bufferedPreviewHistory() const {
        return bufferedPreviewHistory_;
    }
    const std::vector<ThrottleWarningTrendPoint>& bufferedThrottleHistory() const {
        return bufferedThrottleHistory_;
    }
    const std::vector<RuntimeEvent>& bufferedEvents() const { return bufferedEvents_; }

  signals:
    void latestSampleChanged();
    void latestDecisionChanged();
    void latestPreviewDecisionChanged();
    void eventsChanged();
    void sampleHistoryChanged();
    void previewHistoryChanged();
    void throttleHistoryChanged();
    void trendRevisionChanged();
    void statusChanged();
    void controlAuthorityStateChanged();
    void throttleWarningChanged();
    void throttleAssessmentChanged();
    void gpuClockWindowAnalysisConfigChanged();
    void benefitSummaryChanged();
    void buildVersionLabelChanged();
    void buildVersionDetailChanged();

  private:
    void stepTrendRevision();

    std::optional<TelemetrySample> latestSample_;
    std::optional<ControlDecision> latestDecision_;
    std::optional<ControlDecision> latestPreviewDecision_;
    std::vector<RuntimeEvent> events_;
    std::vector<TelemetrySample> sampleHistory_;
    std::vector<PreviewFanTrendPoint> previewHistory_;
    std::vector<ThrottleWarningTrendPoint> throttleHistory_;
    std::uint64_t trendRevision_ = 0;
    ControlStatus status_ = ControlStatus::automatic;
    ControlAuthorityState controlAuthorityState_ = ControlAuthorityState::system;
    bool throttleWarning_ = false;
    ThrottleAssessment throttleAssessment_;
    GPUClockWindowAnalysisConfig gpuClockWindowAnalysisConfig_;
    RuntimeBenefitSummary benefitSummary_;
    std::string buildVersionLabel_;
    std::string buildVersionDetail_ = initialBuildVersionDetail;

    LiveThrottleOverlayStore liveThrottleOverlay_{historyWindowSeconds};
    Date lastTrendRefreshAt_;
    Date lastCardRefreshAt_;
    bool dashboardIsUserVisible_ = true;
    // A deque: a full window drops its oldest deep sample at every new one, and
    // a vector would move the other 1,201 up for it, four times a second even
    // while nobody looks.
    std::deque<TelemetrySample> bufferedSampleHistory_;
    // The published history holds exactly the buffered one.
    bool sampleHistoryMatchesBuffer_ = true;
    std::vector<PreviewFanTrendPoint> bufferedPreviewHistory_;
    std::vector<ThrottleWarningTrendPoint> bufferedThrottleHistory_;
    std::vector<RuntimeEvent> bufferedEvents_;
    RuntimeBenefitRegisters benefitRegisters_;
};

}  // namespace ordax
