#pragma once

#include <filesystem>
#include <string_view>

namespace ordax {

// Writes every export file: the bytes go to a fresh temporary file beside the
// target, which then takes the target's place in one rename, so a reader sees
// the old file or the whole new one and a failed write leaves no partial file.
// Failures throw std::filesystem::filesystem_error, the file system's own error.
namespace AtomicFile {

void write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace AtomicFile

}  // namespace ordax
