#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <string>

namespace ordax {

// Shows a file or folder selected in the desktop's file manager, through
// org.freedesktop.FileManager1.ShowItems on the session bus; where no file
// manager answers, opens the folder (the file's own folder for a file) with
// the desktop's default handler. Returns at once; main thread.
class FileRevealer final : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* fileManagerService = "org.freedesktop.FileManager1";
    static constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
    static constexpr const char* fileManagerInterface = "org.freedesktop.FileManager1";

    // Opens a folder when no file manager answers, or throws std::exception saying
    // why it cannot; the desktop's default handler unless a test hands in its own.
    using FolderOpener = std::function<void(const QUrl& folder)>;
    // Told why a folder could not be opened.
    using FailureReporter = std::function<void(const std::string& reason)>;

    explicit FileRevealer(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QString service = fileManagerService, FolderOpener openFolder = {},
                          FailureReporter reportFailure = {}, QObject* parent = nullptr);

    void reveal(const std::filesystem::path& item);

  private:
    QDBusConnection bus_;
    QString service_;
    FolderOpener openFolder_;
    FailureReporter reportFailure_;
};

}  // namespace ordax
