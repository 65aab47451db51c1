/*
 * Checks how the chosen surface and the window visibility are kept by AppPresentationStore over a
 * QSettings file. Constructing a store reads the surface from the selection key, falls back to the
 * older mode key, and writes both keys back in agreement; later assignments write both again and
 * emit a signal. Visibility takes no part in that: it stays in the object and starts as visible in
 * a new one. The tests look at the settings directly, so they see what the next launch would read.
 */
#include "app/dashboard/AppPresentationStore.hpp"

#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <optional>
#include <vector>

#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

// The order of the members matters: the settings are destroyed before the folder, so QSettings
// writes its pending changes while the directory still exists.
class AppPresentationStoreTest : public ::testing::Test {
  protected:
    test::TemporaryDirectory folder_;
    QSettings settings_{QString::fromStdString((folder_ / "settings.ini").string()),
                        QSettings::IniFormat};

    // A missing key reads as an empty string, which matches none of the values the tests expect,
    // so a key that was not written shows up as a failure.
    QString stored(const char* key) const { return settings_.value(key).toString(); }
};

TEST_F(AppPresentationStoreTest,
       TheSurfaceIsRestoredFromTheSelectionElseTheLegacyModeAndBothKeysAreRewritten) {
    // An input of nullopt leaves its key out altogether, which differs from storing an empty text.
    struct Case {
        const char* name;
        std::optional<QString> selection;
        std::optional<QString> legacy;
        AppSurfaceSelection expected;
        QString storedSelection;
        QString storedLegacy;
    };
    // The mode key knows only "advanced" and "standard", so dashboard and capture are both stored
    // there as "standard". With "Capture" and "advanced" the selection matches no value, the mode
    // decides, and both keys end as "advanced". With "capture" and "advanced" the selection wins
    // and the mode is rewritten to "standard".
    const std::vector<Case> cases = {
        {"empty settings", std::nullopt, std::nullopt, AppSurfaceSelection::dashboard, "dashboard",
         "standard"},
        {"legacy advanced only", std::nullopt, "advanced", AppSurfaceSelection::advanced,
         "advanced", "advanced"},
        {"legacy standard only", std::nullopt, "standard", AppSurfaceSelection::dashboard,
         "dashboard", "standard"},
        {"legacy other text", std::nullopt, "Advanced", AppSurfaceSelection::dashboard, "dashboard",
         "standard"},
        {"selection is case-sensitive, legacy decides", "Capture", "advanced",
         AppSurfaceSelection::advanced, "advanced", "advanced"},
        {"selection capture beats legacy advanced", "capture", "advanced",
         AppSurfaceSelection::capture, "capture", "standard"},
        {"selection advanced", "advanced", std::nullopt, AppSurfaceSelection::advanced, "advanced",
         "advanced"},
        {"selection dashboard", "dashboard", "advanced", AppSurfaceSelection::dashboard,
         "dashboard", "standard"},
    };
    for (const auto& c : cases) {
        // The store of the previous round wrote both keys, which would otherwise leak into this
        // case.
        settings_.clear();
        if (c.selection) {
            settings_.setValue(AppPresentationStore::surfaceSelectionKey, *c.selection);
        }
        if (c.legacy) {
            settings_.setValue(AppPresentationStore::surfaceModeKey, *c.legacy);
        }
        // No setter is called on this store, so the rewritten keys checked below come from
        // construction alone.
        const AppPresentationStore store(settings_);
        EXPECT_EQ(store.selectedSurface(), c.expected) << c.name;
        EXPECT_EQ(store.dashboardWindowVisibility(), DashboardWindowVisibility::visible) << c.name;
        EXPECT_EQ(stored(AppPresentationStore::surfaceSelectionKey), c.storedSelection) << c.name;
        EXPECT_EQ(stored(AppPresentationStore::surfaceModeKey), c.storedLegacy) << c.name;
    }
}

TEST_F(AppPresentationStoreTest, EveryAssignmentOfTheSurfaceWritesBothKeysAndIsAnnounced) {
    AppPresentationStore store(settings_);
    QSignalSpy announced(&store, &AppPresentationStore::selectedSurfaceChanged);

    store.setSelectedSurface(AppSurfaceSelection::capture);
    EXPECT_EQ(stored(AppPresentationStore::surfaceSelectionKey), "capture");
    EXPECT_EQ(stored(AppPresentationStore::surfaceModeKey), "standard");

    store.setSelectedSurface(AppSurfaceSelection::advanced);
    EXPECT_EQ(stored(AppPresentationStore::surfaceSelectionKey), "advanced");
    EXPECT_EQ(stored(AppPresentationStore::surfaceModeKey), "advanced");

    // Someone else overwrote the keys; assigning the same surface writes them again.
    settings_.setValue(AppPresentationStore::surfaceSelectionKey, "dashboard");
    settings_.setValue(AppPresentationStore::surfaceModeKey, "standard");
    store.setSelectedSurface(AppSurfaceSelection::advanced);
    EXPECT_EQ(stored(AppPresentationStore::surfaceSelectionKey), "advanced");
    EXPECT_EQ(stored(AppPresentationStore::surfaceModeKey), "advanced");
    // Capture, advanced and advanced again: the repeated assignment counts too. A shortcut for an
    // unchanged surface would give 2 here and leave the overwritten keys as they were.
    EXPECT_EQ(announced.count(), 3);

    // The next launch comes back to the last choice.
    const AppPresentationStore relaunched(settings_);
    EXPECT_EQ(relaunched.selectedSurface(), AppSurfaceSelection::advanced);
}

TEST_F(AppPresentationStoreTest, WindowVisibilityLivesInMemoryOnly) {
    AppPresentationStore store(settings_);
    QSignalSpy announced(&store, &AppPresentationStore::dashboardWindowVisibilityChanged);
    // Taken after construction, because that already writes the two surface keys; what is compared
    // later is the effect of the visibility setters alone.
    const QStringList keysBefore = settings_.allKeys();

    store.setDashboardWindowVisibility(DashboardWindowVisibility::minimized);
    store.setDashboardWindowVisibility(DashboardWindowVisibility::offscreen);

    EXPECT_EQ(store.dashboardWindowVisibility(), DashboardWindowVisibility::offscreen);
    EXPECT_EQ(announced.count(), 2);
    EXPECT_EQ(settings_.allKeys(), keysBefore);
    EXPECT_EQ(AppPresentationStore(settings_).dashboardWindowVisibility(),
              DashboardWindowVisibility::visible);
}

// Each type accepts only its own words: "capture" is a selection but no mode, and "standard" is a
// mode but no selection. The nullopt for anything else is what lets an unreadable selection fall
// through to the mode key during a restore.
TEST_F(AppPresentationStoreTest, RawValuesConvertOnlyOnAnExactMatch) {
    EXPECT_EQ(fromString<AppSurfaceSelection>("capture"), AppSurfaceSelection::capture);
    EXPECT_EQ(fromString<AppSurfaceSelection>("Capture"), std::nullopt);
    EXPECT_EQ(fromString<AppSurfaceSelection>("standard"), std::nullopt);
    EXPECT_EQ(fromString<DashboardWindowVisibility>("minimized"),
              DashboardWindowVisibility::minimized);
    EXPECT_EQ(fromString<DashboardWindowVisibility>("minimised"), std::nullopt);
    EXPECT_EQ(fromString<AppSurfaceMode>("advanced"), AppSurfaceMode::advanced);
    EXPECT_EQ(fromString<AppSurfaceMode>("capture"), std::nullopt);
}

}  // namespace
}  // namespace ordax
