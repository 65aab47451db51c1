#pragma once

#include <sys/types.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace ordax::test {

// The processes that `parent` started and that run `command` (the name /proc gives them, at most
// 15 characters), as /proc shows them at this moment: how a test finds the tool a program under
// test is running, to signal it or the program's group while the tool works.
inline std::vector<pid_t> childrenRunning(pid_t parent, const std::string& command) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
            name.data() + name.size()) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
        // "pid (command) state parent ...": the command may hold blanks and parentheses.
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        char state = 0;
        pid_t parentOfIt = 0;
        std::istringstream(stat.substr(close + 1)) >> state >> parentOfIt;
        if (parentOfIt == parent && stat.substr(open + 1, close - open - 1) == command) {
            found.push_back(pid);
        }
    }
    return found;
}

}  // namespace ordax::test
