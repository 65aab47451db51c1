#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ordax {

// Writes every export file: the bytes go to a fresh temporary file beside the
// target, which then takes the target's place in one rename, so a reader sees
// the old file or the whole new one and a failed write leaves no partial file.
// The file is synced before the rename and its folder after, so a file that
// returned survives a power cut under its name, whole.
// Failures throw std::filesystem::filesystem_error, the file system's own error.
namespace AtomicFile {

void write(const std::filesystem::path& path, std::string_view bytes);

// Takes the file's bytes in order, a piece at a time.
using Sink = std::function<void(std::string_view)>;

// The same with the bytes handed piece by piece to the sink by `produce`, for a file too large
// to be held whole first. An exception from `produce` leaves no file and passes unchanged.
void write(const std::filesystem::path& path, const std::function<void(const Sink&)>& produce);

// The name of the file that a temporary file of this name was written for,
// when it is one: what a write cut short by a kill, before its rename, leaves
// beside the target. Absent for any other name.
std::optional<std::string> targetOfTemporary(const std::string& name);

// Creates the folder and every missing parent, each synced into the folder that holds it, so
// that what is then written inside is not lost with a folder that never reached the disk.
void createDirectories(const std::filesystem::path& folder);

}  // namespace AtomicFile

}  // namespace ordax
