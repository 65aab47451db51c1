#pragma once

#include <QPushButton>
#include <QWidget>
#include <array>
#include <string>

#include "app/dashboard/TrendChartSettings.hpp"
#include "app/dashboard/TrendControlsLayout.hpp"

class QHBoxLayout;

namespace ordax {

// The font the toggle labels are drawn and measured in.
QFont trendControlLabelFont();
// The six labels measured once per process; the widest, rounded up.
double widestTrendControlLabelWidth();

// One series toggle: swatch, label and, for a linked pair, the link glyph.
// Filled while its flag is on, plain while it is off.
class TrendSeriesToggle final : public QPushButton {
    Q_OBJECT

  public:
    TrendSeriesToggle(const TrendSeriesToggleEntry& entry, QWidget* parent = nullptr);

    const TrendSeriesToggleEntry& entry() const { return entry_; }
    bool isFilled() const { return filled_; }
    void setFilled(bool filled);
    bool showsLinkGlyph() const { return linkGlyph_ != nullptr; }

  private:
    TrendSeriesToggleEntry entry_;
    bool filled_ = false;
    QWidget* linkGlyph_ = nullptr;
};

// The two rows of series toggles and, beside them, the slot of the
// peak-performance inset card. Pressing a toggle inverts its stored flag;
// both toggles of a processor follow the one flag they share.
class TrendControls final : public QWidget {
    Q_OBJECT

  public:
    explicit TrendControls(TrendChartSettings& settings, QWidget* parent = nullptr);

    void setScales(double fanScaleMaxRPM, double gpuScaleMaxMHz, double cpuScaleMaxMHz,
                   const std::string& totalPowerScaleText);
    // Restyles every toggle from the stored flags.
    void syncFromSettings();

    // The inset card goes here; the controls own it from then on.
    void setInsetCard(QWidget* card);
    QWidget* insetCard() const { return insetCard_; }

    TrendSeriesToggle* toggle(std::size_t index) const { return toggles_.at(index); }
    const TrendControlsWidths& widths() const { return widths_; }

  signals:
    void seriesFlagsChanged();

  private:
    TrendChartSettings& settings_;
    TrendControlsWidths widths_;
    std::array<TrendSeriesToggle*, 6> toggles_{};
    QHBoxLayout* outer_ = nullptr;
    QWidget* insetCard_ = nullptr;
};

}  // namespace ordax
