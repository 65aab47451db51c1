#pragma once

#include <QWidget>
#include <functional>

#include "app/dashboard/TrendChartSettings.hpp"
#include "app/dashboard/TrendSection.hpp"

class QButtonGroup;
class QSettings;

namespace ordax {

class LiveDashboardStore;
class TrendChartBlock;
class TrendControls;

// The dashboard's trend card ("card-trend"): the window picker, the chart
// block and the series controls with the peak-performance inset. It reads the
// live histories and recomputes its section only when the memo key changes:
// a new trend revision, the window, a series flag, the control mode or the
// analysis config.
class TrendCard final : public QWidget {
    Q_OBJECT

  public:
    using PeakPerformanceSink = std::function<void(const PeakPerformanceAnalysis&)>;

    TrendCard(LiveDashboardStore& live, QSettings& settings,
              ControlMode controlMode = ControlMode::systemAuto, QWidget* parent = nullptr);

    // Follows the application's control mode (the preview line shows only in
    // system mode).
    void setControlMode(ControlMode mode);
    // The inset card beside the toggles, and where each new analysis goes.
    void setPeakPerformanceInset(QWidget* card, PeakPerformanceSink sink);
    // The time used as the reference while the history is empty.
    void setNowSource(std::function<Date()> now);

    // Evaluates the section: reuses the memo on an equal key.
    void refresh();

    const TrendSectionComputationValue& currentValue() const;
    int computationCount() const { return computationCount_; }
    TrendChartSettings& chartSettings() { return settings_; }
    TrendChartBlock* chartBlock() const { return chartBlock_; }
    TrendControls* controls() const { return controls_; }
    QButtonGroup* windowPicker() const { return windowButtons_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void syncPicker();

    LiveDashboardStore& live_;
    TrendChartSettings settings_;
    ControlMode controlMode_;
    std::function<Date()> now_;
    TrendSectionMemoizer memo_;
    int computationCount_ = 0;
    PeakPerformanceSink peakPerformanceSink_;
    QButtonGroup* windowButtons_ = nullptr;
    TrendChartBlock* chartBlock_ = nullptr;
    TrendControls* controls_ = nullptr;
};

}  // namespace ordax
