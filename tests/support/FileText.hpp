#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ordax::test {

// A file's bytes as they are on disk; empty when it cannot be read, which the
// comparison that follows then reports.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ordax::test
