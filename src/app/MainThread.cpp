#include "app/MainThread.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>
#include <utility>

namespace ordax {

namespace {

std::atomic<int> pending{0};

// The work travels in an event of its own, built before the count goes up and opened only
// after the main thread has read the count. The count orders the hand-over in our own code;
// the lock inside Qt's event queue orders it as well, but ThreadSanitizer cannot see that lock
// (Qt is not instrumented) and would call every hand-over a race.
class PostedWork final : public QEvent {
  public:
    explicit PostedWork(std::function<void()> work) : QEvent(type()), work_(std::move(work)) {}

    static QEvent::Type type() {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }

    void run() {
        // The count goes down whatever the work does, or a drain would wait forever.
        struct Done {
            ~Done() { pending.fetch_sub(1); }
        } done;
        work_();
    }

  private:
    std::function<void()> work_;
};

// Receives the posted work on the main thread.
class Inbox final : public QObject {
  public:
    bool event(QEvent* event) override {
        // Before the event is read, not after: the poster built it before raising the count.
        (void)pending.load(std::memory_order_acquire);
        if (event->type() != PostedWork::type()) {
            return QObject::event(event);
        }
        static_cast<PostedWork*>(event)->run();
        return true;
    }
};

// One for the life of the process, on the application's thread; it keeps no state, and the
// application that owns the thread may come and go.
Inbox* inbox(QCoreApplication* application) {
    static Inbox* const instance = [application] {
        auto* created = new Inbox();
        created->moveToThread(application->thread());
        return created;
    }();
    return instance;
}

}  // namespace

void postToMainThread(std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || !work) {
        return;
    }
    auto* event = new PostedWork(std::move(work));
    pending.fetch_add(1);
    QCoreApplication::postEvent(inbox(application), event);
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
