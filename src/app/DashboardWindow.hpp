#pragma once

#include <QWidget>

class QMenu;

namespace ordax {

class DashboardView;

// The one dashboard window, "Ordax", with a menu bar holding the application's
// menu, "Ordax". Closing only hides it; it reports what happens to it and
// leaves the deciding, and the menu's entries, to the lifecycle controller.
class DashboardWindow final : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* identifier = "Ordax.dashboardWindow";
    static constexpr int initialWidth = 900;
    static constexpr int initialHeight = 700;

    // Takes ownership of the view.
    explicit DashboardWindow(DashboardView* view, QWidget* parent = nullptr);

    DashboardView& view() const { return *view_; }
    QMenu& applicationMenu() const { return *applicationMenu_; }

  signals:
    void closeRequested();
    void moved();
    void resized();
    void miniaturized();
    // Shown, hidden, restored, activated, exposed or covered, or moved to
    // another screen: the visibility may be different now.
    void visibilityMayHaveChanged();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void watchNativeWindow();

    DashboardView* view_;
    QMenu* applicationMenu_;
    bool watchingNativeWindow_ = false;
};

}  // namespace ordax
