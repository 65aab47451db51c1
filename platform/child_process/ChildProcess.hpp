#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Other programs, run the one way Ordax runs them. Every implementation provides:
//  - whether a path names a regular file this process may execute;
//  - running a program named by its path with an argument vector (never through a shell, so no
//    argument is ever interpreted), in a given working folder, with this process's environment,
//    and waiting for it to end. The answer is its exit status, or the number of the signal that
//    ended it. A program that cannot be started, or a wait that fails, throws std::system_error;
//  - starting a program named by its path, or by a bare name looked up in PATH, with an argument
//    vector and this process's environment, without waiting for it: this process collects it
//    when it ends, so it never lingers as a zombie, and it may outlive this process. A program
//    that cannot be found or started throws std::system_error.
// Either way the program starts in a session (and so a process group) of its own, so that a signal
// sent to this process's group or by its terminal (Ctrl-C, the hang-up at logout) reaches only
// this process; and with no signal blocked and every signal at its default action, whatever this
// process holds.
namespace ordax::platform {

bool isExecutableFile(const std::filesystem::path& path);

std::int32_t runToCompletion(const std::filesystem::path& program,
                             std::vector<std::string> arguments,
                             const std::filesystem::path& workingFolder);

void startDetached(const std::string& program, std::vector<std::string> arguments);

}  // namespace ordax::platform
