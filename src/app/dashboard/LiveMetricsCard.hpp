#pragma once

#include <array>
#include <optional>

#include "app/dashboard/DashboardWidgets.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// The latest sample as nine labelled numbers in three tiles: temperatures;
// utilisation and power; clocks and fans. Holds no state of its own.
class LiveMetricsCard final : public SectionCard {
    Q_OBJECT

  public:
    static constexpr const char* identifier = "card-live-metrics";
    static constexpr const char* label = "Live Metrics Card";

    explicit LiveMetricsCard(QWidget* parent = nullptr);

    void showSample(const std::optional<TelemetrySample>& sample);

    // The metric titled `title`, e.g. "CPU Temp"; null for another title.
    const GroupedMetric* metricTitled(const QString& title) const;

  private:
    std::array<GroupedMetric*, 9> metrics_{};
};

}  // namespace ordax
