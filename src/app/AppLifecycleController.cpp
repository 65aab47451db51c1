/*
 * Manages the dashboard window, the tray icon and the Quit action, and tells the runtime's
 * presentation how visible the window is. The window is built on the first request to show it,
 * which needs configure() to have run. Placement takes two steps: the window is sized and moved at
 * once, then a zero-delay timer completes the placement and carries out a waiting show request.
 * Until that timer has run, moves and resizes are not saved, so the placement's own steps cannot
 * overwrite the stored place. Afterwards each move or resize goes to the settings.
 */
#include "app/AppLifecycleController.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "app/AppRuntime.hpp"
#include "app/DashboardWindow.hpp"
#include "app/dashboard/DashboardView.hpp"

namespace ordax {

namespace {

// Gives no value for a missing key, for text that is not a number and for NaN or infinity, so
// callers treat a damaged setting like one that was never stored.
std::optional<double> storedNumber(const QSettings& settings, const char* key) {
    if (!settings.contains(key)) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = settings.value(key).toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Stored numbers are points; a value far beyond any screen is not a place.
int toPoints(double value) {
    // Clamping comes before rounding so that the result fits an int: 1.0e12 becomes 1000000. NaN
    // would pass through the clamp, but storedNumber has already ruled it out.
    return static_cast<int>(std::lround(std::clamp(value, -1.0e6, 1.0e6)));
}

// The space that title bar and borders add around the content: a 1002x730 frame around 1000x700
// gives 2x30. It can be zero while the window has not been shown, because the frame is not known
// yet.
QSize decorationOf(const QWidget* window) {
    return window->frameGeometry().size() - window->geometry().size();
}

}  // namespace

AppLifecycleController::AppLifecycleController(QSettings& settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      statusMenu_(std::make_unique<QMenu>()),
      quitAction_(new QAction(QString::fromLatin1(quitTitle), this)) {
    quitAction_->setShortcut(QKeySequence::Quit);
    fillMenu(*statusMenu_);
    // Leaving the event loop is all Quit does: what the application holds is
    // handed back on the way out, the same way as after a stop signal.
    connect(quitAction_, &QAction::triggered, this, [] { QCoreApplication::exit(0); });
}

AppLifecycleController::~AppLifecycleController() {
    // The window goes first, while the menu and the actions it uses still exist. The pointer is
    // null when there is no window, and deleting null does nothing.
    delete window_.data();
}

// Keeps plain pointers to the runtime and its presentation, so both must outlive their use here. A
// window attached earlier could not report its state without a presentation, hence the update now.
void AppLifecycleController::configure(AppRuntime& runtime) {
    runtime_ = &runtime;
    presentation_ = &runtime.presentation();
    if (window_) {
        updateWindowVisibility(window_);
    }
}

void AppLifecycleController::setApplicationActions(QList<QAction*> actions) {
    if (window_) {
        // The old list is the only record of what was added to the window, so its actions are
        // taken off before the list is replaced. The menus are filled from the member and
        // therefore come after the assignment.
        for (QAction* action : applicationActions_) {
            window_->removeAction(action);
        }
        window_->addActions(actions);
    }
    applicationActions_ = std::move(actions);
    fillMenu(*statusMenu_);
    if (window_) {
        fillMenu(window_->applicationMenu());
    }
}

void AppLifecycleController::fillMenu(QMenu& menu) const {
    // The menu owns only its separators; clearing deletes nothing else.
    menu.clear();
    menu.addActions(applicationActions_);
    menu.addSeparator();
    menu.addAction(quitAction_);
}

void AppLifecycleController::clearLegacyWindowFrameDefaults() {
    // allKeys() returns a list of its own, so removing keys inside the loop does not disturb it.
    for (const QString& key : settings_.allKeys()) {
        for (const char* prefix : legacyWindowFramePrefixes) {
            if (key.startsWith(QLatin1String(prefix))) {
                settings_.remove(key);
                break;
            }
        }
    }
}

void AppLifecycleController::installStatusItem() {
    if (statusItem_ != nullptr) {
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray there is no icon to bring a hidden window back, so closing the window has
        // to end the program. The closeRequested handler reads this flag.
        closingQuits_ = true;
        return;
    }
    statusItem_ = new QSystemTrayIcon(menuBarImage(), this);
    statusItem_->setToolTip("Ordax");
    // The tray icon does not take ownership of the menu; statusMenu_ keeps it.
    statusItem_->setContextMenu(statusMenu_.get());
    connect(statusItem_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a plain click opens the window; the context menu is handled by the tray
                // icon itself.
                if (reason == QSystemTrayIcon::Trigger) {
                    showDashboardWindow();
                }
            });
    statusItem_->show();
}

QIcon AppLifecycleController::menuBarImage() {
    // Drawn at twice the size so that it stays sharp on dense screens.
    constexpr int scale = 2;
    QPixmap pixmap(statusIconSize * scale, statusIconSize * scale);
    // From here on the painter counts in icon units, not pixels, so the numbers below need no
    // scaling. The ratio must be set before the painter opens the pixmap.
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(statusIconSize / 2.0, statusIconSize / 2.0);
    painter.setPen(QPen(QColor(60, 60, 67), 1.4));
    painter.drawEllipse(centre, 8.0, 8.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 122, 255));
    // Draws the blades at 0, 120 and 240 degrees. Each reaches from the centre to 7.2, just inside
    // the ring, whose inner edge lies at 8 - 0.7 = 7.3. Save and restore keep the rotations from
    // adding up.
    for (int blade = 0; blade < 3; ++blade) {
        painter.save();
        painter.translate(centre);
        painter.rotate(blade * 120.0);
        painter.drawEllipse(QPointF(0, -3.6), 2.2, 3.6);
        painter.restore();
    }
    painter.setBrush(QColor(60, 60, 67));
    painter.drawEllipse(centre, 1.5, 1.5);
    painter.end();
    return QIcon(pixmap);
}

// Returns the current window or builds one, and gives null before configure(). A new window comes
// back with its placement still unfinished, so callers must check
// hasAppliedInitialWindowPlacement_ before showing it.
DashboardWindow* AppLifecycleController::ensureDashboardWindow() {
    if (window_) {
        return window_;
    }
    if (runtime_ == nullptr) {
        return nullptr;
    }
    auto* view = new DashboardView(*runtime_);
    if (viewBuilt_) {
        viewBuilt_(*view);
    }
    auto* window = new DashboardWindow(view);
    // Attaching must come before placing, because the placement ignores a window that is not the
    // current one.
    attachDashboardWindow(window);
    placeWindow(window);
    return window;
}

void AppLifecycleController::attachDashboardWindow(DashboardWindow* window) {
    // Attaching the current window again makes no second set of connections; it refreshes the
    // reported state and retries a waiting show request.
    if (window == window_) {
        updateWindowVisibility(window);
        if (pendingShowRequest_) {
            showDashboardWindow();
        }
        return;
    }
    window_ = window;
    // A new window starts unplaced, which blocks saving and showing until its own first placement
    // is done.
    hasAppliedInitialWindowPlacement_ = false;
    isApplyingInitialWindowPlacement_ = false;
    // Closing only hides the window, so the next show request reuses it with its contents.
    connect(window, &DashboardWindow::closeRequested, this, [this, window] {
        window->hide();
        setVisibility(DashboardWindowVisibility::hidden);
        if (closingQuits_) {
            quitAction_->trigger();
        }
    });
    // A shortcut works only through a widget that holds its action, so the window needs the
    // actions themselves and not just the menu.
    window->addAction(quitAction_);
    window->addActions(applicationActions_);
    fillMenu(window->applicationMenu());
    connect(window, &DashboardWindow::moved, this,
            [this, window] { persistDashboardWindowPlacement(window); });
    connect(window, &DashboardWindow::resized, this,
            [this, window] { persistDashboardWindowPlacement(window); });
    connect(window, &DashboardWindow::miniaturized, this,
            [this] { setVisibility(DashboardWindowVisibility::minimized); });
    connect(window, &DashboardWindow::visibilityMayHaveChanged, this,
            [this, window] { updateWindowVisibility(window); });
    // The window only grows to meet a new minimum: at 1000, a 900 wide window becomes 1000 and a
    // 1200 wide one stays. The window is the connection's context, so the connection ends with it.
    connect(&window->view(), &DashboardView::minimumWindowWidthChanged, window,
            [window](int width) {
                window->setMinimumWidth(width);
                if (window->width() < width) {
                    window->resize(width, window->height());
                }
            });
    updateWindowVisibility(window);
}

void AppLifecycleController::placeWindow(DashboardWindow* window) {
    // The content must be able to show the whole layout's width; its height is
    // what the layout asks for, the window's own height at least.
    const int minimumWidth = window->view().minimumWindowWidth();
    window->setMinimumWidth(minimumWidth);
    // Brings the layout up to date with the new minimum width before its size hint is read.
    window->layout()->activate();
    const int fitting = window->layout()->sizeHint().height();
    const int height = std::max(window->height(), fitting);
    applyInitialWindowPlacement(window, minimumWidth, height);
}

void AppLifecycleController::showDashboardWindow() {
    // The request is noted before anything can fail. If the window cannot be built or is not yet
    // placed, the flag stays set, and the end of a placement calls this method again.
    pendingShowRequest_ = true;
    DashboardWindow* window = ensureDashboardWindow();
    if (window == nullptr || !hasAppliedInitialWindowPlacement_) {
        // The end of the first placement shows it.
        return;
    }
    pendingShowRequest_ = false;
    // show() alone would leave a minimized window minimized.
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->show();
    window->raise();
    window->activateWindow();
    updateWindowVisibility(window);
    emit dashboardWindowShown();
}

void AppLifecycleController::updateWindowVisibility(QWidget* window) {
    if (window == nullptr || window != window_) {
        return;
    }
    // What remains after the checks below is a window that is shown and not minimized but has no
    // exposed area on a screen. The native handle is null until the window system window exists.
    DashboardWindowVisibility state = DashboardWindowVisibility::offscreen;
    if (!window->isVisible()) {
        state = DashboardWindowVisibility::hidden;
    } else if (window->isMinimized()) {
        state = DashboardWindowVisibility::minimized;
    } else if (window->windowHandle() != nullptr && window->windowHandle()->isExposed()) {
        state = DashboardWindowVisibility::visible;
    }
    setVisibility(state);
}

void AppLifecycleController::setVisibility(DashboardWindowVisibility visibility) {
    // Does nothing before configure(), and passes on changes only, so repeated window events do
    // not set the same state again.
    if (presentation_ && presentation_->dashboardWindowVisibility() != visibility) {
        presentation_->setDashboardWindowVisibility(visibility);
    }
}

void AppLifecycleController::applyInitialWindowPlacement(DashboardWindow* window,
                                                         int minimumContentWidth,
                                                         int fittingContentHeight) {
    if (window == nullptr || window != window_) {
        return;
    }
    // Read now, because the timer below saves a placement and the answer would then be yes even on
    // a first launch.
    const bool hadStoredPlacement = hasPersistedDashboardWindowPlacement();
    const int width =
        std::max(restoredDashboardContentWidth(minimumContentWidth), minimumContentWidth);
    const int height = std::max(fittingContentHeight, 1);
    // The calls below can trigger the moved and resized signals; this flag keeps their handlers
    // from saving a half-finished place.
    isApplyingInitialWindowPlacement_ = true;
    if (const auto topLeft = restoredDashboardTopLeftPoint()) {
        const QRect frame = constrainedFrame(window, QSize(width, height), *topLeft);
        // The constrained rectangle includes the decoration, while resize() takes the content
        // size; move() does expect the frame's corner.
        window->resize(frame.size() - decorationOf(window));
        window->move(frame.topLeft());
    } else {
        window->resize(width, height);
        centre(window);
    }
    // Runs once control is back in the event loop. By then the window may be gone or replaced,
    // which the guarded pointer and the comparison detect.
    QTimer::singleShot(
        0, this,
        [this, weak = QPointer<DashboardWindow>(window), hadStoredPlacement, width, height] {
            if (!weak || weak != window_) {
                return;
            }
            if (!hadStoredPlacement) {
                weak->resize(width, height);
                centre(weak);
            }
            // Both flags must change before the next calls: saving returns early while placement
            // is under way, and showing returns early until it has been applied.
            isApplyingInitialWindowPlacement_ = false;
            hasAppliedInitialWindowPlacement_ = true;
            persistDashboardWindowPlacement(weak);
            if (pendingShowRequest_) {
                showDashboardWindow();
            }
        });
}

// All three values are needed; with one missing or unreadable the window is centred as on a first
// launch.
bool AppLifecycleController::hasPersistedDashboardWindowPlacement() const {
    return storedNumber(settings_, contentWidthKey) && storedNumber(settings_, topLeftXKey) &&
           storedNumber(settings_, topLeftYKey);
}

int AppLifecycleController::restoredDashboardContentWidth(int minimumContentWidth) const {
    const auto stored = storedNumber(settings_, contentWidthKey);
    // With a minimum of 1000, a stored 1200 is used, while a stored 800 gives 1000.
    if (stored && *stored >= minimumContentWidth) {
        return toPoints(*stored);
    }
    return minimumContentWidth;
}

std::optional<QPoint> AppLifecycleController::restoredDashboardTopLeftPoint() const {
    const auto x = storedNumber(settings_, topLeftXKey);
    const auto y = storedNumber(settings_, topLeftYKey);
    if (!x || !y) {
        return std::nullopt;
    }
    return QPoint(toPoints(*x), toPoints(*y));
}

void AppLifecycleController::persistDashboardWindowPlacement(QWidget* window) {
    if (window == nullptr || window != window_ || !hasAppliedInitialWindowPlacement_ ||
        isApplyingInitialWindowPlacement_ || window->isMinimized()) {
        return;
    }
    // Saves the content width but the frame's corner, the same pair the restore expects. The
    // height is not stored, because each placement works it out from the layout.
    const QRect frame = window->frameGeometry();
    settings_.setValue(contentWidthKey, window->width());
    settings_.setValue(topLeftXKey, frame.x());
    settings_.setValue(topLeftYKey, frame.y());
}

// Picks the first screen whose slightly enlarged area holds the corner, then the first one the
// frame overlaps, then the main screen. The frame is shrunk to that area and shifted inside:
// 1000x800 at (1500, 500) on a 1920x1080 area at the origin moves to (920, 280).
QRect AppLifecycleController::constrainedDashboardFrame(QSize frameSize, QPoint topLeft,
                                                        const std::vector<QRect>& screenAreas,
                                                        std::optional<QRect> mainScreenArea) {
    const QRect candidate(topLeft, frameSize);
    std::optional<QRect> chosen;
    for (const QRect& area : screenAreas) {
        if (area.adjusted(-screenSlack, -screenSlack, screenSlack, screenSlack).contains(topLeft)) {
            chosen = area;
            break;
        }
    }
    if (!chosen) {
        for (const QRect& area : screenAreas) {
            if (area.intersects(candidate)) {
                chosen = area;
                break;
            }
        }
    }
    if (!chosen) {
        chosen = mainScreenArea;
    }
    if (!chosen) {
        return candidate;
    }
    const QRect& v = *chosen;
    // Limiting the size first keeps the far-edge bounds below from falling before the area's own
    // corner.
    const int width = std::min(frameSize.width(), v.width());
    const int height = std::min(frameSize.height(), v.height());
    // The top edge wins over the bottom one: a title bar is never pushed off
    // the screen.
    const int x = std::min(std::max(v.x(), candidate.x()), v.x() + v.width() - width);
    const int y = std::min(std::max(candidate.y(), v.y()), v.y() + v.height() - height);
    return QRect(x, y, width, height);
}

QRect AppLifecycleController::constrainedFrame(QWidget* window, QSize contentSize,
                                               QPoint topLeft) const {
    std::vector<QRect> areas;
    for (const QScreen* screen : QGuiApplication::screens()) {
        areas.push_back(screen->availableGeometry());
    }
    std::optional<QRect> main;
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        main = primary->availableGeometry();
    }
    // The decoration is added because the whole frame, not just the content, has to fit the
    // screen.
    return constrainedDashboardFrame(contentSize + decorationOf(window), topLeft, areas, main);
}

void AppLifecycleController::centre(QWidget* window) const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    // move() places the frame's corner, so the frame size is what gets centred: 1000x800 in a
    // 1920x1040 area at the origin lands at (460, 120).
    const QSize frame = window->size() + decorationOf(window);
    window->move(area.x() + (area.width() - frame.width()) / 2,
                 area.y() + (area.height() - frame.height()) / 2);
}

}  // namespace ordax
