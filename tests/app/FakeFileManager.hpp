#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/FileRevealer.hpp"

namespace ordax::test {

// Plays the desktop's file manager on a connection of its own: records each
// ShowItems call and answers it, at once or when the test says.
class FakeFileManager final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(FileRevealer::fileManagerInterface) ||
            message.member() != QStringLiteral("ShowItems")) {
            return false;
        }
        shown.push_back(message.arguments().value(0).toStringList());
        if (holdsAnswers) {
            held.emplace_back(message, connection);
        } else {
            connection.send(message.createReply());
        }
        return true;
    }
    // Answers the calls held so far.
    void answerHeld() {
        for (const auto& [message, connection] : held) {
            connection.send(message.createReply());
        }
        held.clear();
    }

    // Calls are held unanswered until answerHeld(), or for good.
    bool holdsAnswers = false;
    std::vector<QStringList> shown;
    std::vector<std::pair<QDBusMessage, QDBusConnection>> held;
};

// A FakeFileManager that owns `name` on the session bus, through a connection of its own, while
// it exists.
class FileManagerOnTheBus {
  public:
    explicit FileManagerOnTheBus(QString name)
        : name_(std::move(name)),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {
        registered_ = bus_.registerService(name_) &&
                      bus_.registerVirtualObject(FileRevealer::fileManagerPath, &fileManager);
    }
    ~FileManagerOnTheBus() {
        bus_.unregisterObject(FileRevealer::fileManagerPath);
        bus_.unregisterService(name_);
    }
    FileManagerOnTheBus(const FileManagerOnTheBus&) = delete;
    FileManagerOnTheBus& operator=(const FileManagerOnTheBus&) = delete;

    bool registered() const { return registered_; }
    const QString& name() const { return name_; }

    FakeFileManager fileManager;

  private:
    QString name_;
    QDBusConnection bus_;
    bool registered_ = false;
};

// A packaged export: the folder under `profilesFolder` with its samples, the zip beside it, and the
// zip, not the folder, shown once in the file manager.
inline void expectPackagedAndRevealed(const std::filesystem::path& exported,
                                      const std::filesystem::path& archive,
                                      const std::filesystem::path& profilesFolder,
                                      const FakeFileManager& fileManager) {
    EXPECT_EQ(exported.parent_path(), profilesFolder);
    EXPECT_TRUE(std::filesystem::exists(exported / "samples.csv"));
    EXPECT_EQ(archive, exported.string() + ".zip");
    EXPECT_GT(std::filesystem::file_size(archive), 0u);
    ASSERT_EQ(fileManager.shown.size(), 1u);
    EXPECT_EQ(
        fileManager.shown.front(),
        QStringList{QUrl::fromLocalFile(QString::fromStdString(archive.string())).toString()});
}

}  // namespace ordax::test
