#pragma once

#include <string>
#include <vector>

namespace ordax::test {

// How a program ended and what it wrote.
struct ProgramOutcome {
    // The exit status, or -1 when it did not exit normally or could not be started.
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs the program with these arguments in this process's environment and waits for it.
ProgramOutcome runProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace ordax::test
