#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "app/FileRevealer.hpp"

namespace ordax::test {

// Plays the desktop's file manager on a connection of its own: records each
// ShowItems call and answers it.
class FakeFileManager final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(FileRevealer::fileManagerInterface) ||
            message.member() != QStringLiteral("ShowItems")) {
            return false;
        }
        shown.push_back(message.arguments().value(0).toStringList());
        connection.send(message.createReply());
        return true;
    }
    std::vector<QStringList> shown;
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
