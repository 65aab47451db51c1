/*
 * Lays out a top-level window, a menu bar above a view, and turns Qt's window events into signals
 * for a listener to judge. The move, resize, change, show and hide handlers let QWidget process
 * the event first, so a listener finds the new state in place. The first show also hooks the
 * native window, whose expose events and screen changes the widget's own handlers do not cover.
 */
#include "app/DashboardWindow.hpp"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWindow>

#include "app/dashboard/DashboardView.hpp"

namespace ordax {

DashboardWindow::DashboardWindow(DashboardView* view, QWidget* parent)
    : QWidget(parent, Qt::Window), view_(view), applicationMenu_(nullptr) {
    setObjectName(identifier);
    setWindowTitle("Ordax");
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* menuBar = new QMenuBar(this);
    applicationMenu_ = menuBar->addMenu("&Ordax");
    applicationMenu_->setObjectName("application-menu");
    layout->setMenuBar(menuBar);
    view_->setParent(this);
    layout->addWidget(view_, 0, Qt::AlignTop);
    // The stretch takes all spare height, so a tall window leaves room under the view.
    layout->addStretch(1);
    resize(initialWidth, initialHeight);
}

void DashboardWindow::closeEvent(QCloseEvent* event) {
    // The window outlives every close: the controller hides it instead.
    event->ignore();
    emit closeRequested();
}

void DashboardWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    emit moved();
}

void DashboardWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit resized();
}

void DashboardWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Maximising and restoring come here too; isMinimized() reads the state already in force and
    // sorts them.
    if (event->type() == QEvent::WindowStateChange) {
        if (isMinimized()) {
            emit miniaturized();
        } else {
            emit visibilityMayHaveChanged();
        }
    } else if (event->type() == QEvent::ActivationChange) {
        emit visibilityMayHaveChanged();
    }
}

void DashboardWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchNativeWindow();
    emit visibilityMayHaveChanged();
}

void DashboardWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit visibilityMayHaveChanged();
}

bool DashboardWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose) {
        // Runs before the window takes the event in; the report goes out after.
        QMetaObject::invokeMethod(
            this, [this] { emit visibilityMayHaveChanged(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

// Called on each show because windowHandle() is null until the widget has a native window. The
// flag keeps a second show from connecting screenChanged again, which would emit the signal twice
// per move.
void DashboardWindow::watchNativeWindow() {
    if (watchingNativeWindow_ || windowHandle() == nullptr) {
        return;
    }
    watchingNativeWindow_ = true;
    windowHandle()->installEventFilter(this);
    connect(windowHandle(), &QWindow::screenChanged, this,
            [this] { emit visibilityMayHaveChanged(); });
}

}  // namespace ordax
