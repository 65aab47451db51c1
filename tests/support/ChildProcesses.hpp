#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ordax::test {

// The processes that `parent` started, from any of its threads, and that run `command` (the name
// /proc gives them, at most 15 characters), as /proc shows them at this moment: how a test finds
// the tool a program under test is running, to signal it or the program's group while it works.
inline std::vector<pid_t> childrenRunning(pid_t parent, const std::string& command) {
    std::vector<pid_t> found;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == command) {
                found.push_back(child);
            }
        }
    }
    return found;
}

}  // namespace ordax::test
