#include "app/MainThread.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <utility>

namespace ordax {

namespace {

std::atomic<int> pending{0};

}  // namespace

void postToMainThread(std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || !work) {
        return;
    }
    pending.fetch_add(1);
    const bool queued = QMetaObject::invokeMethod(
        application,
        [work = std::move(work)] {
            // The count goes down whatever the work does, or a drain would wait forever.
            struct Done {
                ~Done() { pending.fetch_sub(1); }
            } done;
            work();
        },
        Qt::QueuedConnection);
    if (!queued) {
        pending.fetch_sub(1);
    }
}

int pendingMainThreadWork() {
    return pending.load();
}

bool drainMainThread(std::chrono::milliseconds patience) {
    const QDeadlineTimer deadline(patience.count());
    while (pending.load() > 0) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (pending.load() > 0) {
            // Work posted from another thread may not have reached the queue yet.
            QThread::msleep(1);
        }
    }
    return true;
}

}  // namespace ordax
