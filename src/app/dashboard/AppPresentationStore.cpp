/*
 * Keeps the chosen dashboard surface in the settings under two keys, one three-valued and one
 * older and two-valued, and the window's visibility in memory. Construction reads the surface once
 * and writes both keys straight back, so settings that held only the older key gain the newer one.
 * Later assignments store the value before they emit, so a slot that reads the store back sees the
 * new value.
 */
#include "app/dashboard/AppPresentationStore.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace ordax {

namespace {

QString text(std::string_view raw) {
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

std::string storedText(const QSettings& settings, const char* key) {
    const QVariant value = settings.value(key);
    return value.isValid() ? value.toString().toStdString() : std::string();
}

}  // namespace

AppPresentationStore::AppPresentationStore(QSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), selectedSurface_(restoredSurface(settings)) {
    writeSurfaceKeys();
}

AppSurfaceSelection AppPresentationStore::restoredSurface(const QSettings& settings) {
    // When the newer key yields no surface, the older one decides; anything but "advanced" there,
    // a missing key included, ends as dashboard.
    if (const auto selection =
            fromString<AppSurfaceSelection>(storedText(settings, surfaceSelectionKey))) {
        return *selection;
    }
    // Settings from before the three surfaces knew only standard and advanced.
    return storedText(settings, surfaceModeKey) == toString(AppSurfaceMode::advanced)
               ? AppSurfaceSelection::advanced
               : AppSurfaceSelection::dashboard;
}

void AppPresentationStore::writeSurfaceKeys() {
    settings_.setValue(surfaceSelectionKey, text(toString(selectedSurface_)));
    // The older key has no word for capture: that choice is stored as "capture" and "standard".
    const AppSurfaceMode legacy = selectedSurface_ == AppSurfaceSelection::advanced
                                      ? AppSurfaceMode::advanced
                                      : AppSurfaceMode::standard;
    settings_.setValue(surfaceModeKey, text(toString(legacy)));
}

void AppPresentationStore::setSelectedSurface(AppSurfaceSelection surface) {
    selectedSurface_ = surface;
    writeSurfaceKeys();
    emit selectedSurfaceChanged(surface);
}

void AppPresentationStore::setDashboardWindowVisibility(DashboardWindowVisibility visibility) {
    dashboardWindowVisibility_ = visibility;
    emit dashboardWindowVisibilityChanged(visibility);
}

}  // namespace ordax
