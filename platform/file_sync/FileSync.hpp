#pragma once

#include <cstdio>
#include <filesystem>

// Making written data survive a power cut. Every implementation provides:
//  - syncing an open stream: its buffered bytes are handed to the system and then the file's
//    data, and the size that finds it, are on the disk when the call returns;
//  - the same for a file named by its path, written by anyone (another program, say);
//  - syncing a folder: its entries as they stand (a file created, renamed into it or removed)
//    are on the disk when the call returns. A rename is durable only once the folder that now
//    holds the name is synced, and a new folder only once the folder holding it is.
// A failure throws std::filesystem::filesystem_error with the path and the system's reason:
// nothing may then be taken as stored.
namespace ordax::platform {

// `path` names the stream's file in the error.
void syncFile(std::FILE* stream, const std::filesystem::path& path);

void syncFile(const std::filesystem::path& path);

void syncDirectory(const std::filesystem::path& folder);

}  // namespace ordax::platform
