#pragma once

#include <QFrame>
#include <QLabel>
#include <string>

#include "app/dashboard/PeakPerformance.hpp"

namespace ordax {

// The 196 × 96 inset beside the series toggles: "Peak Performance / Under Full
// Load" over the retained share in its colour, the explanation as tooltip.
class PeakPerformanceInsetCard final : public QFrame {
    Q_OBJECT

  public:
    explicit PeakPerformanceInsetCard(QWidget* parent = nullptr);

    // The help text reads the stored trend window setting as it is now.
    void showAnalysis(const PeakPerformanceAnalysis& analysis,
                      const std::string& trendWindowModeRawValue);

    QString valueText() const { return value_->text(); }
    DashboardTint valueTint() const { return tint_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // The title keeps its two lines' height; the value takes what is left.
    // Each shrinks no further than the readout allows.
    QRect textRoom() const;
    void fitTitle();
    void fitValue();

    QLabel* title_;
    QLabel* value_;
    DashboardTint tint_ = DashboardTint::secondary;
};

}  // namespace ordax
