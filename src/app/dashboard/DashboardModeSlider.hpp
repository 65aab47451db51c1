#pragma once

#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string_view>

#include "shared/ControlMode.hpp"
#include "shared/EnumText.hpp"

class QVariantAnimation;

namespace ordax {

// The two public choices the four control modes fold into: leave the fans to
// the system, or let Ordax drive them.
enum class DashboardPublicMode { system, enhanced };

template <>
struct EnumTraits<DashboardPublicMode> {
    static constexpr std::array<std::pair<DashboardPublicMode, std::string_view>, 2> cases{{
        {DashboardPublicMode::system, "system"},
        {DashboardPublicMode::enhanced, "enhanced"},
    }};
};

// "System" and "Ordax".
std::string_view title(DashboardPublicMode mode);
// systemAuto is the system; every mode in which Ordax may drive the fans is enhanced.
DashboardPublicMode publicModeOf(ControlMode mode);
// The mode a choice writes: systemAuto, or quietHybrid.
ControlMode controlModeOf(DashboardPublicMode mode);

// A capsule with a sliding thumb under two option buttons. It shows the
// selection it is given and reports every tap, also on the selected option.
class DashboardModeSlider final : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* identifier = "control-public-mode";
    static constexpr const char* label = "Cooling Preference";
    static constexpr int sliderHeight = 46;
    static constexpr int minimumWidth = 220;

    explicit DashboardModeSlider(QWidget* parent = nullptr);

    DashboardPublicMode selection() const { return selection_; }
    // Slides the thumb to the option; no signal.
    void setSelection(DashboardPublicMode selection);

    QPushButton* optionButton(DashboardPublicMode mode) const;
    // The thumb's width for the slider's current width.
    double thumbWidth() const;

  signals:
    void optionTapped(ordax::DashboardPublicMode mode);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void styleOptions();

    DashboardPublicMode selection_ = DashboardPublicMode::system;
    // 0 with the thumb under System, 1 under Ordax.
    double thumbPosition_ = 0;
    QVariantAnimation* slide_;
    QPushButton* system_;
    QPushButton* enhanced_;
};

}  // namespace ordax
