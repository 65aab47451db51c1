/*
 * Tests the controller that owns the dashboard window, its tray icon and its saved place. A table
 * test checks the placement arithmetic on plain rectangles, with no window. The other tests start
 * a runtime from the shared fixture, hand it to the controller with configure() and ask for the
 * window. The window is placed some time after that request, so they wait for it before they read
 * geometry. The controller and the tests use one settings store, which lets a test plant a saved
 * place beforehand and read afterwards what was written.
 */
#include "app/AppLifecycleController.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "QtTestApplication.hpp"
#include "Screenshot.hpp"
#include "app/AppRuntime.hpp"
#include "app/AppUpdater.hpp"
#include "app/ApplicationCommands.hpp"
#include "app/DashboardWindow.hpp"
#include "app/dashboard/DashboardTrendCard.hpp"
#include "app/dashboard/DashboardView.hpp"
#include "app/dashboard/PeakPerformanceInsetCard.hpp"
#include "app/dashboard/TrendChartBlock.hpp"
#include "app/dashboard/TrendPainting.hpp"
#include "app/dashboard/UtilityTopBar.hpp"

namespace ordax {
namespace {

using test::RuntimeFixture;
using test::waitUntil;

// Calls the static placement function directly, so this test needs neither a runtime nor a
// display. The two screens stand side by side: x runs from 0 to 1439 on the left one and from 1440
// to 3359 on the right one.
TEST(DashboardPlacementTest, ASavedCornerIsKeptOnAScreenAndTheFrameInsideItsUsableArea) {
    const QRect left(0, 0, 1440, 900);
    const QRect right(1440, 0, 1920, 1080);
    const std::vector<QRect> screens{left, right};
    struct Case {
        const char* name;
        QSize frame;
        QPoint topLeft;
        std::vector<QRect> screens;
        // The screen to fall back on when the saved place touches none; empty when there is no
        // screen at all.
        std::optional<QRect> main;
        QRect expected;
    };
    // Traced on the right screen: a 700 wide frame saved at x 3300 would end at 4000, so it moves
    // to 3360 - 700 = 2660, and y rises from -30 to 0. Saved at (9000, 9000) it goes to the main
    // screen's bottom-right corner, (2660, 1080 - 500 = 580). The frame at (-100, 300) still
    // reaches x 600, so it stays on the left screen although the right one is given as main. An
    // oversized frame is cut to the screen in that direction: 1400 high becomes 900 at y 0.
    const std::vector<Case> cases = {
        {"inside the second screen", {700, 500}, {1600, 100}, screens, left, {1600, 100, 700, 500}},
        {"30 points left of the first screen",
         {700, 500},
         {-30, 20},
         screens,
         left,
         {0, 20, 700, 500}},
        {"30 points above, far right: pulled in on the second screen",
         {700, 500},
         {3300, -30},
         screens,
         left,
         {2660, 0, 700, 500}},
        {"more than 40 points out, frame overlapping the first screen",
         {700, 500},
         {-100, 300},
         screens,
         right,
         {0, 300, 700, 500}},
        {"far away from everything: the main screen",
         {700, 500},
         {9000, 9000},
         screens,
         right,
         {2660, 580, 700, 500}},
        {"taller than the screen: shrunk and placed at its top",
         {700, 1400},
         {100, 50},
         {left},
         left,
         {100, 0, 700, 900}},
        {"wider than the screen", {1600, 500}, {100, 50}, {left}, left, {0, 50, 1440, 500}},
        {"no screen at all: left as asked",
         {700, 500},
         {9000, 9000},
         {},
         std::nullopt,
         {9000, 9000, 700, 500}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppLifecycleController::constrainedDashboardFrame(c.frame, c.topLeft, c.screens,
                                                                    c.main),
                  c.expected)
            << c.name;
    }
}

// Holds a started runtime and a controller that doesn't know it yet. Members are destroyed in
// reverse order of declaration, so fixture_, whose settings the controller works on, must stay
// declared first.
class AppLifecycleControllerTest : public ::testing::Test {
  protected:
    // The controller is left without configure() on purpose: one test needs it without a runtime,
    // and others set the view hook before the window is made.
    void SetUp() override {
        runtime_ = fixture_.start();
        controller_ = std::make_unique<AppLifecycleController>(fixture_.settings_);
    }

    void TearDown() override {
        // The controller goes first because configure() gave it this runtime; the runtime is then
        // settled while it still exists, and destroyed last.
        controller_.reset();
        if (runtime_) {
            test::settle(*runtime_);
        }
        runtime_.reset();
    }

    QSettings& settings() { return fixture_.settings_; }

    // A place counts as saved when the width and both coordinates are there; a lone point, as
    // storePlacement() can write, doesn't count.
    bool hasPlacementKeys() {
        return settings().contains(AppLifecycleController::contentWidthKey) &&
               settings().contains(AppLifecycleController::topLeftXKey) &&
               settings().contains(AppLifecycleController::topLeftYKey);
    }

    // Plants a saved place, and has to run before showPlaced() for the first placement to find it.
    // Without a width the width key is left as it is, which on fresh settings gives a point with
    // no width.
    void storePlacement(std::optional<int> width, int x, int y) {
        if (width) {
            settings().setValue(AppLifecycleController::contentWidthKey, *width);
        }
        settings().setValue(AppLifecycleController::topLeftXKey, x);
        settings().setValue(AppLifecycleController::topLeftYKey, y);
    }

    // Shows the window and waits for its first placement to finish.
    DashboardWindow* showPlaced() {
        // configure() has to come before the request to show: without a runtime no window is made
        // and the request merely waits.
        controller_->configure(*runtime_);
        controller_->showDashboardWindow();
        DashboardWindow* window = controller_->dashboardWindow();
        // An ASSERT can't be used in a function that returns a value, so the pointer is checked
        // softly here and callers assert on what they get back.
        EXPECT_NE(window, nullptr);
        // The request returns before the window is placed and visible. Waiting for both conditions
        // keeps a test from reading a size or position that is still going to change.
        EXPECT_TRUE(waitUntil([&] {
            return controller_->hasAppliedInitialWindowPlacement() && window->isVisible();
        }));
        return window;
    }

    // Shows the window with its trend card and shrinks it to its minimum size.
    DashboardWindow* showAtMinimumSize() {
        // The hook has to be set before showPlaced(), because it runs while the window's view is
        // being made. A hook set later would leave this window without the trend card.
        controller_->setDashboardViewBuilt(
            [this](DashboardView& view) { installTrendCard(view, *runtime_); });
        DashboardWindow* window = showPlaced();
        if (window == nullptr) {
            return nullptr;
        }
        // Makes the layout compute its minimum now; otherwise minimumSize() could still be the
        // value from before the card was put in.
        window->layout()->activate();
        const QSize minimum = window->minimumSize();
        // 480 x 200 is less than the window allows, and Qt holds a resize to the minimum size, so
        // the window ends at that minimum rather than at the size asked for.
        window->resize(480, 200);
        EXPECT_TRUE(waitUntil([&] { return window->size() == minimum; }));
        return window;
    }

    // The primary screen without the strips that panels or task bars reserve; the expected
    // positions below are computed from it.
    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    RuntimeFixture fixture_;
    std::unique_ptr<AppRuntime> runtime_;
    std::unique_ptr<AppLifecycleController> controller_;
};

// Takes the sorted list of keys before the legacy ones are added and expects exactly that list
// after the clean-up, so a key removed in excess fails the test as much as one left behind.
TEST_F(AppLifecycleControllerTest, LegacyWindowFrameKeysAreRemovedAndEveryOtherKeyKept) {
    // Sorted, so that the comparison doesn't depend on the order in which the settings store lists
    // its keys.
    const auto sortedKeys = [this] {
        std::vector<std::string> keys;
        for (const QString& key : settings().allKeys()) {
            keys.push_back(key.toStdString());
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    // Three near misses that must stay: the same prefix with another window's name, a legacy name
    // with a letter in front of the prefix, and a key of the dashboard's own saved place.
    settings().setValue("NSWindow Frame Other", "kept");
    settings().setValue("xNSWindow Frame Ordax.dashboardWindow", "kept");
    settings().setValue("ordax.dashboard.window.top_left_x", 12);
    const std::vector<std::string> kept = sortedKeys();
    // Four forms of legacy name that must go, among them one that carries a type name after the
    // prefix and one with a numbered suffix. The values differ to show that the key alone decides.
    settings().setValue("NSWindow Frame dashboard-AppWindow-1", "0 0 900 700");
    settings().setValue("NSWindow Frame SwiftUI.ModifiedContent<Ordax.DashboardView, X>", "a");
    settings().setValue("NSWindow Frame Ordax.dashboardWindow", "b");
    settings().setValue("NSWindow Frame Ordax.dashboardWindow-2", "c");
    controller_->clearLegacyWindowFrameDefaults();
    EXPECT_EQ(sortedKeys(), kept);
}

TEST_F(AppLifecycleControllerTest, TheTrayIconIsInstalledOnceWhereATrayExists) {
    controller_->installStatusItem();
    QSystemTrayIcon* item = controller_->statusItem();
    // Whether there is a tray depends on the desktop the test runs on, so each case has its own
    // expectation and the test is never skipped.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Where no tray exists the dashboard is reached by launching again.
        EXPECT_EQ(item, nullptr);
    } else {
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->toolTip(), "Ordax");
        // A second installation must keep the first icon, so the pointer is compared and not just
        // the icon's properties.
        controller_->installStatusItem();
        EXPECT_EQ(controller_->statusItem(), item);
    }
    const QIcon image = AppLifecycleController::menuBarImage();
    EXPECT_FALSE(image.isNull());
    // value(0) gives an invalid size when the icon has no sizes, so an empty icon fails the
    // comparison and doesn't read past the end of the list.
    EXPECT_EQ(image.availableSizes().value(0), QSize(36, 36));
}

// The application's commands lived only in the tray's menu: where no tray shows it, Settings and
// the update check were out of reach. The window's menu holds the same entries, also when the
// window was made before the commands were given, and the window takes their shortcuts.
TEST_F(AppLifecycleControllerTest, TheTrayMenuAndTheWindowsMenuHoldTheSameEntriesEndingWithQuit) {
    // Locals are destroyed in reverse order, so the updater outlives the commands built on it.
    // Both are gone before TearDown() drops the controller that was given the actions.
    PackageManagedUpdater updater(settings(), "1.4", "343");
    ApplicationCommands commands(updater);
    controller_->configure(*runtime_);
    DashboardWindow* window = controller_->ensureDashboardWindow();
    ASSERT_NE(window, nullptr);
    controller_->setApplicationActions(commands.actions());

    // Writes a menu as a list of texts with "|" for a separator, so that one comparison covers the
    // entries, their order and the place of the separator.
    const auto entries = [](const QMenu& menu) {
        QStringList texts;
        for (const QAction* action : menu.actions()) {
            texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
        }
        return texts;
    };
    const QStringList expected{"Check for Updates\u2026", "Settings\u2026", "|", "Quit Ordax"};
    EXPECT_EQ(entries(controller_->statusMenu()), expected);
    EXPECT_EQ(entries(window->applicationMenu()), expected);
    EXPECT_TRUE(
        commands.settingsAction().shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Comma)));
    // A widget's actions() lists what was added to the widget itself. Being in the window's list,
    // and not just in its menu, is what lets the window answer the shortcuts.
    for (QAction* action : commands.actions()) {
        EXPECT_TRUE(window->actions().contains(action)) << action->text().toStdString();
    }

    commands.settingsAction().trigger();
    ASSERT_NE(commands.settingsWindow(), nullptr);
    EXPECT_TRUE(commands.settingsWindow()->isVisible());
    // Asked again, the same window comes forward.
    UpdaterSettingsView* shown = commands.settingsWindow();
    commands.settingsAction().trigger();
    EXPECT_EQ(commands.settingsWindow(), shown);
}

// configure() is left out here. The request must be remembered and not lost, and no window may be
// made without a runtime to show.
TEST_F(AppLifecycleControllerTest, WithoutARuntimeNoWindowIsMadeAndTheShowRequestWaits) {
    controller_->showDashboardWindow();
    EXPECT_EQ(controller_->dashboardWindow(), nullptr);
    EXPECT_TRUE(controller_->pendingShowRequest());
}

TEST_F(AppLifecycleControllerTest, TheFirstLaunchCentresAMinimumWidthWindowAndSavesItsPlaceAfter) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    // With no saved place in the settings, the window takes its minimum width and the middle of
    // the screen.
    controller_->configure(*runtime_);
    controller_->showDashboardWindow();
    DashboardWindow* window = controller_->dashboardWindow();
    ASSERT_NE(window, nullptr);
    // Nothing is shown or saved before the placement has settled.
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(controller_->pendingShowRequest());
    EXPECT_FALSE(hasPlacementKeys());

    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(window->windowTitle(), "Ordax");
    EXPECT_EQ(window->objectName(), "Ordax.dashboardWindow");
    EXPECT_EQ(window->width(), 684);
    EXPECT_EQ(window->minimumWidth(), 684);
    EXPECT_GE(window->height(), 700);
    const QRect frame = window->frameGeometry();
    // One point of difference is allowed because QRect::center() rounds to whole points. On an
    // area 1441 wide the centre is 720; a 684 wide frame starting at 378 ends at 1061 and has its
    // centre at 719.
    EXPECT_LE(std::abs(frame.center().x() - available().center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - available().center().y()), 1);
    ASSERT_TRUE(hasPlacementKeys());
    // The saved width is that of the window's content, while the saved point is the corner of the
    // frame around it, title bar included. Mixing the two would shift the window by the size of
    // its frame at each launch.
    EXPECT_EQ(settings().value(AppLifecycleController::contentWidthKey).toInt(), 684);
    EXPECT_EQ(settings().value(AppLifecycleController::topLeftXKey).toInt(), frame.x());
    EXPECT_EQ(settings().value(AppLifecycleController::topLeftYKey).toInt(), frame.y());
    // The runtime may hear of the visibility a moment after the window is shown, so this is waited
    // for and not read at once.
    EXPECT_TRUE(waitUntil([&] {
        return runtime_->presentation().dashboardWindowVisibility() ==
               DashboardWindowVisibility::visible;
    }));
    EXPECT_NE(window->findChild<QWidget*>("topbar-utility"), nullptr);
    // The surface starts one gap below the top bar, whatever the hidden cards
    // would have taken.
    const DashboardView& view = window->view();
    EXPECT_EQ(view.topBar()->height(), 46);
    // 20 points of margin, 46 of top bar and 16 of gap put the card at y 82.
    EXPECT_EQ(view.trendCard()->mapTo(&view, QPoint(0, 0)).y(), 20 + 46 + 16);
    // With another 20 points of margin below, the view is 102 points higher than its card. A
    // hidden card that still took up room would make it higher.
    EXPECT_EQ(view.height(), view.trendCard()->height() + 20 + 46 + 16 + 20);
    EXPECT_FALSE(test::saveScreenshot(*window, "dashboard-window").isEmpty());
}

TEST_F(AppLifecycleControllerTest, ASavedPlaceOffTheScreenIsPulledBackOntoIt) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    // The stored points are built from the real screen, so the cases hold whatever its size and
    // wherever its usable area starts.
    const QRect area = available();
    struct Case {
        const char* name;
        std::optional<int> width;
        QPoint stored;
        int expectedWidth;
        // A function of the frame's size, because the width of the frame's borders isn't known
        // until the window has been shown.
        std::function<QPoint(QSize)> expectedTopLeft;
    };
    const std::vector<Case> cases = {
        {"30 points past the top-left corner", 760, area.topLeft() - QPoint(30, 30), 760,
         [&](QSize) { return area.topLeft(); }},
        {"far beyond the bottom-right", 700, QPoint(area.right() + 5000, area.bottom() + 5000), 700,
         [&](QSize frame) {
             // Uses x + width because QRect::right() is one less than that. On an area from 0 with
             // a width of 1440, a 700 wide frame belongs at 740; right() would give 739.
             return QPoint(area.x() + area.width() - frame.width(),
                           area.y() + area.height() - frame.height());
         }},
        {"a saved width below the minimum", 300, area.topLeft() + QPoint(10, 20), 684,
         [&](QSize) { return area.topLeft() + QPoint(10, 20); }},
    };
    for (const auto& c : cases) {
        // The first placement happens once per window, so each case needs a new controller. The
        // old one is gone before the next place is stored, which keeps anything it wrote from
        // replacing the case's values.
        controller_ = std::make_unique<AppLifecycleController>(settings());
        storePlacement(c.width, c.stored.x(), c.stored.y());
        DashboardWindow* window = showPlaced();
        ASSERT_NE(window, nullptr) << c.name;
        EXPECT_EQ(window->width(), c.expectedWidth) << c.name;
        EXPECT_EQ(window->frameGeometry().topLeft(),
                  c.expectedTopLeft(window->frameGeometry().size()))
            << c.name;
        // The corrected place has to replace the stored one; otherwise the settings would keep
        // naming a point off the screen.
        EXPECT_EQ(settings().value(AppLifecycleController::topLeftXKey).toInt(),
                  window->frameGeometry().x())
            << c.name;
    }
}

TEST_F(AppLifecycleControllerTest, APointWithoutAWidthIsUsedAtFirstButTheWindowIsCentredAnyway) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    // A point near the top-left corner, with no width beside it, is an incomplete place. If it
    // were kept, the frame's centre would be far from the middle of the screen.
    storePlacement(std::nullopt, available().x() + 5, available().y() + 5);
    DashboardWindow* window = showPlaced();
    ASSERT_NE(window, nullptr);
    const QRect frame = window->frameGeometry();
    EXPECT_EQ(window->width(), 684);
    EXPECT_LE(std::abs(frame.center().x() - available().center().x()), 1);
    // The width that was missing is written along the way, so the next launch finds a complete
    // place.
    EXPECT_EQ(settings().value(AppLifecycleController::contentWidthKey).toInt(), 684);
}

TEST_F(AppLifecycleControllerTest, ClosingHidesTheSameWindowWhichComesBackWhereItWas) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    DashboardWindow* window = showPlaced();
    ASSERT_NE(window, nullptr);
    // Moves the window away from the centre, so that coming back to this place can't be mistaken
    // for being centred again. The wait shows that the move has reached the settings.
    window->move(window->pos() + QPoint(40, 25));
    ASSERT_TRUE(waitUntil([&] {
        return settings().value(AppLifecycleController::topLeftXKey).toInt() ==
               window->frameGeometry().x();
    }));
    const QPoint place = window->frameGeometry().topLeft();

    // close() returns false when the window refuses the close event. Here it hides instead and
    // lives on, so the pointer stays valid for the checks below.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    // Read without waiting: the runtime has to know that the window is hidden by the time close()
    // returns.
    EXPECT_EQ(runtime_->presentation().dashboardWindowVisibility(),
              DashboardWindowVisibility::hidden);
    EXPECT_FALSE(runtime_->live().dashboardIsUserVisible());

    controller_->showDashboardWindow();
    EXPECT_EQ(controller_->dashboardWindow(), window);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(window->frameGeometry().topLeft(), place);
    EXPECT_TRUE(waitUntil([&] {
        return runtime_->presentation().dashboardWindowVisibility() ==
               DashboardWindowVisibility::visible;
    }));
}

TEST_F(AppLifecycleControllerTest, AMinimisedWindowReportsSoAndSavesNothing) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    DashboardWindow* window = showPlaced();
    ASSERT_NE(window, nullptr);
    // Removing one key makes a save visible: whatever writes the place again would bring the key
    // back.
    settings().remove(AppLifecycleController::topLeftXKey);
    window->showMinimized();
    EXPECT_EQ(runtime_->presentation().dashboardWindowVisibility(),
              DashboardWindowVisibility::minimized);
    // Moves and resizes the minimised window to provoke a save, then lets the pending events
    // through, so that the missing key means no save was made.
    window->move(window->pos() + QPoint(30, 30));
    window->resize(window->width() + 20, window->height());
    QCoreApplication::processEvents();
    EXPECT_FALSE(settings().contains(AppLifecycleController::topLeftXKey));

    // Showing it again restores it and saves again.
    controller_->showDashboardWindow();
    EXPECT_FALSE(window->isMinimized());
    // The smallest move that can trigger a save now that the window is shown again.
    window->move(window->pos() + QPoint(1, 1));
    EXPECT_TRUE(
        waitUntil([&] { return settings().contains(AppLifecycleController::topLeftXKey); }));
}

TEST_F(AppLifecycleControllerTest, AWiderTrendControlWidensTheWindowsMinimum) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    DashboardWindow* window = showPlaced();
    ASSERT_NE(window, nullptr);
    window->view().setWidestTrendControlLabelWidth(80);
    // A label width of 80 raises the minimum from 684 to 691 at once; the window itself, still at
    // 684, may follow a little later.
    EXPECT_EQ(window->minimumWidth(), 691);
    EXPECT_TRUE(waitUntil([&] { return window->width() >= 691; }));
}

TEST_F(AppLifecycleControllerTest, TheTrendCardHookRunsBeforeTheWindowIsPlaced) {
    // Made without a parent. That the window finds it as a child below shows it was given one, so
    // Qt deletes it together with the window.
    auto* trend = new QWidget;
    trend->setObjectName("card-trend");
    controller_->setDashboardViewBuilt([trend](DashboardView& view) { view.setTrendCard(trend); });
    controller_->configure(*runtime_);
    // Makes the window without showing it, so the hook is seen to run while the window is being
    // made and not when it is placed or shown.
    DashboardWindow* window = controller_->ensureDashboardWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->view().trendCard(), trend);
    EXPECT_EQ(window->findChild<QWidget*>("card-trend"), trend);
}

// The size of every visible part of the window, by part.
std::map<const QWidget*, QSize> partSizes(QWidget& window) {
    std::map<const QWidget*, QSize> sizes;
    for (const QWidget* part : window.findChildren<QWidget*>()) {
        // isVisibleTo() leaves out whatever is hidden inside the window, such as the cards of a
        // surface that isn't selected.
        if (part->isVisibleTo(&window)) {
            sizes[part] = part->size();
        }
    }
    return sizes;
}

// Every visible part of the window lies inside it, and none is given less room than it asks for
// because the window is small: a part below its own minimum is so at any window size (a size the
// layout fixes), or it is cut off. What fails names the surface and the part.
void expectNothingClipped(QWidget& window, const std::map<const QWidget*, QSize>& roomy,
                          const std::string& surface) {
    for (QWidget* part : window.findChildren<QWidget*>()) {
        if (!part->isVisibleTo(&window)) {
            continue;
        }
        const std::string name = surface + ": " + part->metaObject()->className() + " " +
                                 part->objectName().toStdString();
        // The part's rectangle in the window's coordinates, since a part may sit several parents
        // deep.
        const QRect area(part->mapTo(&window, QPoint(0, 0)), part->size());
        EXPECT_TRUE(window.rect().contains(area)) << name;
        const QSize wanted = part->minimumSizeHint();
        const auto there = roomy.find(part);
        // Both passes must see the same parts, so the surface mustn't change between partSizes()
        // and this call. The assertion also stops before the missing entry is read.
        ASSERT_NE(there, roomy.end()) << name;
        // A part that wants 120 but has 100 passes if it also had 100 in the roomy window, since
        // its layout fixes that size. If it had 120 there, the small window is what cut it, and
        // the check fails. An invalid hint means the part asks for nothing.
        if (wanted.isValid() && part->width() < wanted.width()) {
            EXPECT_EQ(part->width(), there->second.width()) << name;
        }
        if (wanted.isValid() && part->height() < wanted.height()) {
            EXPECT_EQ(part->height(), there->second.height()) << name;
        }
    }
}

// Made as small as it lets itself be, on each surface in turn, the window still shows everything
// whole; a surface that needs more height raises the minimum, and asking for less is refused.
TEST_F(AppLifecycleControllerTest, AtItsMinimumSizeTheWindowCutsNothingOffOnAnySurface) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    controller_->setDashboardViewBuilt(
        [this](DashboardView& view) { installTrendCard(view, *runtime_); });
    DashboardWindow* window = showPlaced();
    ASSERT_NE(window, nullptr);
    const std::pair<AppSurfaceSelection, const char*> surfaces[] = {
        {AppSurfaceSelection::dashboard, "dashboard"},
        {AppSurfaceSelection::advanced, "advanced"},
        {AppSurfaceSelection::capture, "capture"},
    };
    for (const auto& [surface, name] : surfaces) {
        runtime_->presentation().setSelectedSurface(surface);
        // Selecting a surface changes which cards count, so the layout is brought up to date
        // before its minimum is read.
        window->layout()->activate();
        const QSize minimum = window->minimumSize();
        EXPECT_EQ(minimum.width(), window->view().minimumWindowWidth()) << name;
        // The view's whole height below the window's menu bar.
        const auto* menuBar = window->findChild<QMenuBar*>();
        ASSERT_NE(menuBar, nullptr);
        EXPECT_EQ(minimum.height(),
                  window->view().sizeHint().height() + menuBar->sizeHint().height())
            << name;
        const QSize roomy = minimum + QSize(400, 300);
        // The roomy size is the yardstick for expectNothingClipped(). It's measured anew for each
        // surface, before shrinking, because each one shows other parts.
        window->resize(roomy);
        ASSERT_TRUE(waitUntil([&] { return window->size() == roomy; })) << name;
        const std::map<const QWidget*, QSize> roomySizes = partSizes(*window);
        window->resize(480, 200);
        ASSERT_TRUE(waitUntil([&] { return window->size() == minimum; }))
            << name << ": " << window->width() << " x " << window->height();
        expectNothingClipped(*window, roomySizes, name);
        EXPECT_FALSE(
            test::saveScreenshot(*window, QString("dashboard-minimum-size-") + name).isEmpty());
    }
}

// Before the first sample the power scale is 1 W, whose whole-watt labels read
// "1W 1W 1W 0W 0W 0W": each grid line must name a power of its own, and the
// axis column must hold its widest label.
TEST_F(AppLifecycleControllerTest, AtItsMinimumSizeWithNoDataThePowerAxisNamesEachGridLineApart) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    DashboardWindow* window = showAtMinimumSize();
    ASSERT_NE(window, nullptr);
    auto* block = window->findChild<TrendChartBlock*>("trend-chart-live");
    ASSERT_NE(block, nullptr);
    // The expected labels hold for an empty history; with a sample the scale might differ.
    ASSERT_TRUE(runtime_->live().sampleHistory().empty());
    std::vector<std::string> texts;
    // Measured in the font the axis supplies for its labels; another font would give other widths.
    const QFontMetricsF metrics(trendAxisFont());
    for (const TrendAxisLabel& label : block->powerAxisLabels()) {
        texts.push_back(label.text);
        // Drawn 6 points in from the column's leading edge.
        EXPECT_LE(6 + metrics.horizontalAdvance(QString::fromStdString(label.text)),
                  block->blockLayout().powerAxisWidth)
            << label.text;
    }
    // Five steps of 0.2 W divide the scale from 1 W down to zero, so one decimal is enough to tell
    // the six grid lines apart.
    EXPECT_EQ(texts, (std::vector<std::string>{"1.0W", "0.8W", "0.6W", "0.4W", "0.2W", "0.0W"}));
    EXPECT_FALSE(test::saveScreenshot(*window, "dashboard-minimum-size-power-axis").isEmpty());
}

// The inset's title is two lines in a card of fixed size, over a large value:
// both must get all the room their texts ask for, at whatever size the window
// takes, never a few points less with the title's second line cut.
TEST_F(AppLifecycleControllerTest, AtItsMinimumSizeAndAboveThePeakPerformanceTitleIsShownWhole) {
    if (!test::hasRealDisplay()) {
        GTEST_SKIP() << "needs a display that places windows";
    }
    DashboardWindow* window = showAtMinimumSize();
    ASSERT_NE(window, nullptr);
    auto* inset = window->findChild<PeakPerformanceInsetCard*>("trend-peak-performance");
    ASSERT_NE(inset, nullptr);
    EXPECT_EQ(inset->findChild<QLabel*>("title")->text(), "Peak Performance\nUnder Full Load");
    EXPECT_FALSE(
        test::saveScreenshot(*window, "dashboard-minimum-size-peak-performance").isEmpty());
    const QSize minimum = window->size();
    // The first pass keeps the current size, the second grows the window, and the third shrinks it
    // to one point wider than the minimum, so that the layout is also checked on the way back
    // down.
    for (const QSize& size : {minimum, minimum + QSize(400, 300), minimum + QSize(1, 0)}) {
        window->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
        const std::string where =
            std::to_string(size.width()) + " x " + std::to_string(size.height()) + ": ";
        EXPECT_TRUE(
            window->rect().contains(QRect(inset->mapTo(window, QPoint(0, 0)), inset->size())))
            << where;
        for (const char* name : {"title", "value"}) {
            auto* label = inset->findChild<QLabel*>(name);
            ASSERT_NE(label, nullptr) << where << name;
            // sizeHint() is the room the whole text asks for. The minimum hint may be smaller, and
            // a label held to that could still lose part of a line.
            EXPECT_LE(label->sizeHint().width(), label->width()) << where << name;
            EXPECT_LE(label->sizeHint().height(), label->height()) << where << name;
            EXPECT_TRUE(inset->contentsRect().contains(label->geometry())) << where << name;
        }
    }
}

}  // namespace
}  // namespace ordax
