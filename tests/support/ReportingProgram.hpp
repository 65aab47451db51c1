#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ordax::test {

// Stands in for a program that Ordax starts (an opener, a tool): an executable script at
// `folder/name` that reports how it was started and ends. The report travels through a pipe, so
// a test waits for the program itself, not for a time.
class ReportingProgram {
  public:
    struct Report {
        // As /proc/<pid>/status shows them: signal n is bit n - 1.
        std::uint64_t blockedSignals = 0;
        std::uint64_t ignoredSignals = 0;
        pid_t parent = 0;
        pid_t process = 0;
        pid_t processGroup = 0;
        pid_t session = 0;
        std::vector<std::string> arguments;
    };

    ReportingProgram(const std::filesystem::path& folder, const std::string& name);
    ~ReportingProgram();
    ReportingProgram(const ReportingProgram&) = delete;
    ReportingProgram& operator=(const ReportingProgram&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether a signal is in one of the report's masks.
    static bool holds(std::uint64_t mask, int signal) { return ((mask >> (signal - 1)) & 1U) != 0; }
    // Whether a process has ended and been collected by its parent: it no longer shows in /proc.
    // Waits at most `patience`.
    static bool awaitCollected(pid_t process, std::chrono::milliseconds patience);
    // Whether a started program has written its report whole; never waits.
    bool reported();
    // The report, once written; waits at most `patience` for it.
    std::optional<Report> awaitReport(std::chrono::milliseconds patience);

  private:
    std::filesystem::path path_;
    std::filesystem::path pipePath_;
    int pipe_ = -1;
    std::string received_;
    bool complete_ = false;

    void readAvailable(int timeoutMs);
};

}  // namespace ordax::test
