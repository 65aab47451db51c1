#include "app/FileRevealer.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "app/MainThread.hpp"
#include "platform/child_process/ChildProcess.hpp"

namespace ordax {

namespace {

// The desktop's own opener, started as a program of its own with signals as a fresh process has
// them: this process holds its stop signals blocked, and the opener, or the file manager it
// becomes, must still end when the session asks it to. Its exit status tells whether it opened
// the folder; a thread of its own waits for it, as it may take its time or never end. The URL
// form never reads as an option.
void openWithDesktopDefault(const QUrl& folder, FileRevealer::OpenerDone done) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        throw std::runtime_error("xdg-open was not found");
    }
    std::thread([program = opener.toStdString(), url = folder.toEncoded().toStdString(),
                 workingFolder = folder.toLocalFile().toStdString(), done = std::move(done)] {
        try {
            const std::int32_t status = platform::runToCompletion(program, {url}, workingFolder);
            done(status == 0 ? std::nullopt
                             : std::optional<std::string>("xdg-open exited with status " +
                                                          std::to_string(status)));
        } catch (const std::exception& error) {
            done(std::string("xdg-open could not be run: ") + error.what());
        }
    }).detach();
}

}  // namespace

FileRevealer::FileRevealer(QDBusConnection bus, QString service, FolderOpener openFolder,
                           FailureReporter reportFailure, int patience, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      service_(std::move(service)),
      openFolder_(openFolder ? std::move(openFolder) : FolderOpener(openWithDesktopDefault)),
      reportFailure_(std::move(reportFailure)),
      patience_(patience) {}

void FileRevealer::reveal(const std::filesystem::path& item, Answer answer) {
    // Emptied by the first call, so that the item is answered for once.
    const auto once = std::make_shared<Answer>(std::move(answer));
    const QString path = QString::fromStdString(item.string());
    // Never throws: this runs in work posted to the main thread. What cannot be looked at is
    // taken for a file, and its folder is opened.
    std::error_code unreadable;
    const QString folder = QString::fromStdString(std::filesystem::is_directory(item, unreadable)
                                                      ? item.string()
                                                      : item.parent_path().string());
    QDBusMessage call = QDBusMessage::createMethodCall(service_, fileManagerPath,
                                                       fileManagerInterface, "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Without a time-out of its own the call waits the bus library's 25 s: a file manager that
    // hangs would hold the capture's outcome back that long before the opener is even tried.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, patience_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, folder, once](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (!finished->isError()) {
                    answerOnce(*once, true);
                    return;
                }
                openFolder(folder, once);
            });
}

void FileRevealer::openFolder(const QString& folder, const std::shared_ptr<Answer>& answer) {
    // An opener that neither succeeds nor fails in time has shown nothing anyone can rely on.
    QTimer::singleShot(patience_, this, [answer] { answerOnce(*answer, false); });
    OpenerDone done = [alive = std::weak_ptr<bool>(alive_), this,
                       answer](std::optional<std::string> failure) {
        postToMainThread([alive, this, answer, failure = std::move(failure)] {
            if (!alive.lock()) {
                return;
            }
            if (failure) {
                reportFailure(*failure);
            }
            answerOnce(*answer, !failure);
        });
    };
    try {
        openFolder_(QUrl::fromLocalFile(folder), std::move(done));
    } catch (const std::exception& error) {
        reportFailure(error.what());
        answerOnce(*answer, false);
    }
}

void FileRevealer::answerOnce(Answer& answer, bool revealed) {
    if (Answer pending = std::exchange(answer, Answer())) {
        pending(revealed);
    }
}

void FileRevealer::reportFailure(const std::string& reason) const {
    if (reportFailure_) {
        reportFailure_(reason);
    }
}

}  // namespace ordax
