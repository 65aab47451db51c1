#pragma once

#include <chrono>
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

// Runs the program with these arguments in this process's environment and waits for it. A
// program still running after `patience` (one that should have answered and ended, but serves
// instead) is killed, and its exit code is -1.
ProgramOutcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds patience = std::chrono::seconds(60));

}  // namespace ordax::test
