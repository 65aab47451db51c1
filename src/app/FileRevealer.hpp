#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ordax {

// Shows a file or folder selected in the desktop's file manager, through
// org.freedesktop.FileManager1.ShowItems on the session bus; where no file
// manager answers, opens the folder (the file's own folder for a file) with
// the desktop's default handler. Returns at once and tells, on the main
// thread, whether the item was shown; main thread.
class FileRevealer final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* fileManagerService = "org.freedesktop.FileManager1";
    static constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
    static constexpr const char* fileManagerInterface = "org.freedesktop.FileManager1";
    // How long the file manager may take to answer before the folder is opened
    // instead, and how long that opener may take before the item counts as not
    // shown: one that has neither succeeded nor failed by then may never tell.
    static constexpr int patienceMilliseconds = 10'000;

    // Whether the item was shown; called once, on the main thread.
    using Answer = std::function<void(bool revealed)>;
    // Absent when the opener succeeded; else why it did not.
    using OpenerDone = std::function<void(std::optional<std::string> failure)>;
    // Called on the main thread when no file manager answers. Opens the folder and calls `done`
    // once, from any thread, or throws std::exception saying why it cannot start an opener.
    // The desktop's default handler unless a test hands in its own.
    using FolderOpener = std::function<void(const QUrl& folder, OpenerDone done)>;
    // Told why a folder could not be opened.
    using FailureReporter = std::function<void(const std::string& reason)>;

    // `patience`: the wait of each leg in milliseconds; tests shorten it.
    explicit FileRevealer(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QString service = fileManagerService, FolderOpener openFolder = {},
                          FailureReporter reportFailure = {}, int patience = patienceMilliseconds,
                          QObject* parent = nullptr);

    void reveal(const std::filesystem::path& item, Answer answer = {});

  private:
    void openFolder(const QString& folder, const std::shared_ptr<Answer>& answer);
    void reportFailure(const std::string& reason) const;
    // Calls the answer unless it was called before.
    static void answerOnce(Answer& answer, bool revealed);

    QDBusConnection bus_;
    QString service_;
    FolderOpener openFolder_;
    FailureReporter reportFailure_;
    int patience_;
    // Work handed back to the main thread checks this first: it may outlive the revealer.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ordax
