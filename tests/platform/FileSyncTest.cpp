/*
 * Runs the file and folder syncs on real paths in a temporary folder. A failure has to arrive as a
 * filesystem_error, whose path and errno value are compared with the case's own, while a success
 * is judged by the size the file system reports.
 */
#include "platform/file_sync/FileSync.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.hpp"

namespace ordax::platform {
namespace {

// A sync that did not happen must never pass for one: the caller would go on to
// delete what the file was meant to replace.
TEST(FileSync, AFailedSyncThrowsWithThePathAndTheSystemsReason) {
    test::TemporaryDirectory folder;
    const std::filesystem::path file = folder / "written";
    std::FILE* created = std::fopen(file.c_str(), "wb");
    ASSERT_NE(created, nullptr);
    // Only the file's existence matters: it makes syncDirectory fail with ENOTDIR, where a missing
    // path would give ENOENT.
    std::fclose(created);
    struct Case {
        std::string what;
        std::filesystem::path path;
        std::function<void()> sync;
        int error;
    };
    const std::vector<Case> cases = {
        {"missing file", folder / "missing", [&] { syncFile(folder / "missing"); }, ENOENT},
        {"missing folder", folder / "gone", [&] { syncDirectory(folder / "gone"); }, ENOENT},
        {"file as folder", file, [&] { syncDirectory(file); }, ENOTDIR},
    };
    for (const Case& c : cases) {
        try {
            c.sync();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.path1(), c.path) << c.what;
            EXPECT_EQ(error.code().value(), c.error) << c.what << ": " << error.what();
        }
    }
}

TEST(FileSync, SyncingAStreamHandsOverWhatItStillBuffers) {
    test::TemporaryDirectory folder;
    const std::filesystem::path file = folder / "buffered";
    std::FILE* stream = std::fopen(file.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite("twelve bytes", 1, 12, stream), 12U);
    EXPECT_NO_THROW(syncFile(stream, file));
    // Has to come before fclose, which flushes by itself and would hide a sync that left the
    // twelve bytes in the stream's buffer.
    EXPECT_EQ(std::filesystem::file_size(file), 12U) << "while the stream is still open";
    std::fclose(stream);
    EXPECT_NO_THROW(syncFile(file));
    EXPECT_NO_THROW(syncDirectory(folder.path()));
}

}  // namespace
}  // namespace ordax::platform
