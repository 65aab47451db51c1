#pragma once

#include <QPushButton>
#include <QWidget>
#include <array>

#include "app/dashboard/AppPresentationStore.hpp"
#include "app/dashboard/DashboardModeSlider.hpp"

class QBoxLayout;
class QSpacerItem;

namespace ordax {

// "Dashboard", "Advanced", "Capture".
QString surfaceTitle(AppSurfaceSelection surface);
// "dashboard", "advanced", "capture".
QString surfaceRawValue(AppSurfaceSelection surface);

// A segmented choice of the three surfaces. It shows the surface it is given and
// reports each segment the user picks.
class SurfacePicker final : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* identifier = "surface-selection";
    static constexpr const char* label = "View";

    explicit SurfacePicker(QWidget* parent = nullptr);

    void setSelection(AppSurfaceSelection surface);
    AppSurfaceSelection selection() const { return selection_; }
    QPushButton* segment(AppSurfaceSelection surface) const;

  signals:
    void surfacePicked(ordax::AppSurfaceSelection surface);

  private:
    AppSurfaceSelection selection_ = AppSurfaceSelection::dashboard;
    std::array<QPushButton*, 3> segments_{};
};

// The first row of the window: the cooling preference slider and, in the
// auxiliary group, the surface picker. Side by side when the width allows it,
// else the slider (at most 320 wide) above the picker.
class UtilityTopBar final : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* identifier = "topbar-utility";
    static constexpr const char* label = "Utility Top Bar";
    static constexpr const char* auxiliaryIdentifier = "topbar-aux-controls";
    static constexpr const char* auxiliaryLabel = "Utility Auxiliary Controls";
    static constexpr int narrowSliderMaximumWidth = 320;

    explicit UtilityTopBar(QWidget* parent = nullptr);

    DashboardModeSlider* slider() const { return slider_; }
    SurfacePicker* picker() const { return picker_; }
    bool isWide() const { return wide_; }
    // The narrowest width at which the two controls stand side by side.
    static int wideArrangementWidth();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void arrange(bool wide);

    DashboardModeSlider* slider_;
    QWidget* auxiliary_;
    SurfacePicker* picker_;
    QBoxLayout* layout_;
    QSpacerItem* spacer_;
    bool wide_ = false;
};

}  // namespace ordax
