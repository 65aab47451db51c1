/*
 * Builds the card's nine metrics once from a table and afterwards only changes their texts. The
 * table, `metrics_` and the value list in `showSample` are matched by position alone, so a metric
 * added or moved in one has to be moved in all.
 */
#include "app/dashboard/LiveMetricsCard.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/dashboard/DashboardLayout.hpp"
#include "app/dashboard/DashboardText.hpp"

namespace ordax {

namespace {

struct MetricRow {
    // Index of the tile, 0 to 2; it is used unchecked to pick from the three groups.
    int group;
    const char* title;
    DashboardTint tint;
};

constexpr std::array<MetricRow, 9> kRows{{
    {0, "CPU Temp", DashboardTint::orange},
    {0, "GPU Temp", DashboardTint::red},
    {1, "CPU Util", DashboardTint::primary},
    {1, "GPU Util", DashboardTint::primary},
    {1, "Total Power", DashboardTint::yellow},
    {2, "CPU Freq", DashboardTint::green},
    {2, "GPU Freq", DashboardTint::green},
    {2, "Fan Speed", DashboardTint::cyan},
    {2, "Fan Load", DashboardTint::cyan},
}};

}  // namespace

LiveMetricsCard::LiveMetricsCard(QWidget* parent) : SectionCard(12, parent) {
    setAccessibility(this, identifier, label);
    auto* row = new QHBoxLayout();
    row->setSpacing(static_cast<int>(DashboardLayout::liveMetricsCardSpacing));
    std::array<MetricGroup*, 3> groups{};
    for (auto& group : groups) {
        group = new MetricGroup(this);
        row->addWidget(group, 1, Qt::AlignTop);
    }
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        metrics_[i] = new GroupedMetric(kRows[i].title, kRows[i].tint, this);
        metrics_[i]->setObjectName(
            QString::fromStdString("live-metric-" + accessibilitySlug(kRows[i].title)));
        groups[static_cast<std::size_t>(kRows[i].group)]->addMetric(metrics_[i]);
    }
    contentLayout()->addLayout(row);
    // Fills in the texts for a missing sample. It has to come after the loop, because `showSample`
    // uses every pointer in `metrics_`.
    showSample(std::nullopt);
}

void LiveMetricsCard::showSample(const std::optional<TelemetrySample>& sample) {
    const LiveMetricTexts texts = LiveMetricTexts::of(sample);
    // Same order as `kRows`: index 4 is the total power in both. The pointers refer into `texts`,
    // which lives until the function returns.
    const std::array<const std::string*, 9> values{
        &texts.cpuTemp, &texts.gpuTemp, &texts.cpuUtil,  &texts.gpuUtil, &texts.totalPower,
        &texts.cpuFreq, &texts.gpuFreq, &texts.fanSpeed, &texts.fanLoad,
    };
    for (std::size_t i = 0; i < metrics_.size(); ++i) {
        metrics_[i]->setValue(QString::fromStdString(*values[i]));
    }
}

// Compares the whole title with its case, so "cpu temp" finds nothing.
const GroupedMetric* LiveMetricsCard::metricTitled(const QString& title) const {
    for (const GroupedMetric* metric : metrics_) {
        if (metric->title() == title) {
            return metric;
        }
    }
    return nullptr;
}

}  // namespace ordax
