#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/dashboard/AppPresentationStore.hpp"

class QAction;
class QMenu;
class QSettings;
class QSystemTrayIcon;
class QWidget;

namespace ordax {

class AppRuntime;
class DashboardView;
class DashboardWindow;

// The tray icon with its menu and the one dashboard window: it makes the window
// on first demand, places it where it was last (kept on a screen), saves its
// place, and reports whether it can be seen to the presentation store. The tray
// menu and the window's own "Ordax" menu hold the same entries, so that a
// desktop without a tray loses none of them: the application's commands, then
// "Quit Ordax", which ends the event loop with status 0; the window takes the
// desktop's Quit shortcut for the same. Closing the window only hides it where
// a tray holds the icon; where none did at start, nothing would be left to
// reach the application by, so closing the window quits as "Quit Ordax" does.
// Main thread only.
class AppLifecycleController final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* contentWidthKey = "ordax.dashboard.window.content_width";
    static constexpr const char* topLeftXKey = "ordax.dashboard.window.top_left_x";
    static constexpr const char* topLeftYKey = "ordax.dashboard.window.top_left_y";
    static constexpr std::array<const char*, 3> legacyWindowFramePrefixes{
        "NSWindow Frame dashboard-AppWindow-",
        "NSWindow Frame SwiftUI.ModifiedContent<Ordax.DashboardView",
        "NSWindow Frame Ordax.dashboardWindow",
    };
    static constexpr int statusIconSize = 18;
    // How far outside a screen's usable area a saved corner may lie and still
    // count as on that screen.
    static constexpr int screenSlack = 40;

    static constexpr const char* quitTitle = "Quit Ordax";

    explicit AppLifecycleController(QSettings& settings, QObject* parent = nullptr);
    ~AppLifecycleController() override;

    // Keeps the runtime and its presentation store.
    void configure(AppRuntime& runtime);
    // Removes every settings key that begins with a legacy window-frame prefix.
    void clearLegacyWindowFrameDefaults();
    // Puts the icon in the tray where there is one; a click shows the window.
    // Where there is none, closing the window quits from then on.
    void installStatusItem();
    // Brings the window forward, or asks for that once its first placement is done.
    void showDashboardWindow();
    // The window, made when needed; null while no runtime is configured.
    DashboardWindow* ensureDashboardWindow();
    DashboardWindow* dashboardWindow() const { return window_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    // The tray icon's menu, which ends with "Quit Ordax".
    QMenu& statusMenu() { return *statusMenu_; }
    // "Quit Ordax", in both menus and, with its shortcut, in the window.
    QAction& quitAction() { return *quitAction_; }
    // The application's commands, put before "Quit Ordax" in the tray menu and
    // the window's menu, their shortcuts taken by the window.
    void setApplicationActions(QList<QAction*> actions);
    // A hook for whoever builds the dashboard: called with each new view, before
    // the window is placed, so that the trend card can be put in.
    void setDashboardViewBuilt(std::function<void(DashboardView&)> built) {
        viewBuilt_ = std::move(built);
    }

    void updateWindowVisibility(QWidget* window);
    void applyInitialWindowPlacement(DashboardWindow* window, int minimumContentWidth,
                                     int fittingContentHeight);
    bool hasPersistedDashboardWindowPlacement() const;
    int restoredDashboardContentWidth(int minimumContentWidth) const;
    std::optional<QPoint> restoredDashboardTopLeftPoint() const;
    void persistDashboardWindowPlacement(QWidget* window);

    bool hasAppliedInitialWindowPlacement() const { return hasAppliedInitialWindowPlacement_; }
    bool pendingShowRequest() const { return pendingShowRequest_; }

    // Where a frame of `frameSize` with its top-left corner at `topLeft` goes:
    // onto the first screen whose usable area, grown by 40 points, holds the
    // corner, else the first it overlaps, else the main screen, and clamped
    // inside that screen's usable area (a frame too big for it shrinks, its top
    // kept visible). Without any screen the frame stays where it was asked.
    static QRect constrainedDashboardFrame(QSize frameSize, QPoint topLeft,
                                           const std::vector<QRect>& screenAreas,
                                           std::optional<QRect> mainScreenArea);

    // The tray image: a fan drawn at 18 × 18.
    static QIcon menuBarImage();

  signals:
    void dashboardWindowShown();

  private:
    void attachDashboardWindow(DashboardWindow* window);
    void setVisibility(DashboardWindowVisibility visibility);
    void centre(QWidget* window) const;
    QRect constrainedFrame(QWidget* window, QSize contentSize, QPoint topLeft) const;
    void placeWindow(DashboardWindow* window);
    void fillMenu(QMenu& menu) const;

    QSettings& settings_;
    AppRuntime* runtime_ = nullptr;
    QPointer<AppPresentationStore> presentation_;
    QPointer<DashboardWindow> window_;
    QSystemTrayIcon* statusItem_ = nullptr;
    std::unique_ptr<QMenu> statusMenu_;
    QAction* quitAction_ = nullptr;
    QList<QAction*> applicationActions_;
    // No tray held the icon at start: closing the window quits.
    bool closingQuits_ = false;
    std::function<void(DashboardView&)> viewBuilt_;
    bool pendingShowRequest_ = false;
    bool hasAppliedInitialWindowPlacement_ = false;
    bool isApplyingInitialWindowPlacement_ = false;
};

}  // namespace ordax
