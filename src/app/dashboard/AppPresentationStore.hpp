#pragma once

#include <QObject>

#include "shared/EnumText.hpp"

class QSettings;

namespace ordax {

// The dashboard surfaces the user can choose between.
enum class AppSurfaceSelection { dashboard, advanced, capture };

// The older two-valued form of the same choice, kept under its own settings key.
enum class AppSurfaceMode { standard, advanced };

// Whether the dashboard window can be seen right now.
enum class DashboardWindowVisibility { visible, hidden, minimized, offscreen };

template <>
struct EnumTraits<AppSurfaceSelection> {
    static constexpr std::array<std::pair<AppSurfaceSelection, std::string_view>, 3> cases{{
        {AppSurfaceSelection::dashboard, "dashboard"},
        {AppSurfaceSelection::advanced, "advanced"},
        {AppSurfaceSelection::capture, "capture"},
    }};
};

template <>
struct EnumTraits<AppSurfaceMode> {
    static constexpr std::array<std::pair<AppSurfaceMode, std::string_view>, 2> cases{{
        {AppSurfaceMode::standard, "standard"},
        {AppSurfaceMode::advanced, "advanced"},
    }};
};

template <>
struct EnumTraits<DashboardWindowVisibility> {
    static constexpr std::array<std::pair<DashboardWindowVisibility, std::string_view>, 4> cases{{
        {DashboardWindowVisibility::visible, "visible"},
        {DashboardWindowVisibility::hidden, "hidden"},
        {DashboardWindowVisibility::minimized, "minimized"},
        {DashboardWindowVisibility::offscreen, "offscreen"},
    }};
};

// The presentation state the window, the runtime and the dashboard share: the
// chosen surface (kept in the settings across launches) and the window's
// visibility (in memory only). Main thread only.
//
// Every assignment is announced through the field's signal, also one that
// leaves the value as it was; listeners that want changes only compare.
class AppPresentationStore final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* surfaceModeKey = "ordax.presentation.surface_mode";
    static constexpr const char* surfaceSelectionKey = "ordax.presentation.surface_selection";

    // Restores the surface from the settings and writes both keys back.
    explicit AppPresentationStore(QSettings& settings, QObject* parent = nullptr);

    AppSurfaceSelection selectedSurface() const { return selectedSurface_; }
    // Writes both keys on every call, also when the surface is the same.
    void setSelectedSurface(AppSurfaceSelection surface);

    DashboardWindowVisibility dashboardWindowVisibility() const {
        return dashboardWindowVisibility_;
    }
    void setDashboardWindowVisibility(DashboardWindowVisibility visibility);

  signals:
    void selectedSurfaceChanged(ordax::AppSurfaceSelection surface);
    void dashboardWindowVisibilityChanged(ordax::DashboardWindowVisibility visibility);

  private:
    static AppSurfaceSelection restoredSurface(const QSettings& settings);
    void writeSurfaceKeys();

    QSettings& settings_;
    AppSurfaceSelection selectedSurface_;
    DashboardWindowVisibility dashboardWindowVisibility_ = DashboardWindowVisibility::visible;
};

}  // namespace ordax
