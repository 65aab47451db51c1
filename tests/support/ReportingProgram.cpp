/*
 * Makes a bash script that, when something starts it, writes how it was started into a named pipe,
 * and reads that report back. The constructor creates the pipe, opens its read end and writes the
 * script; readAvailable() gathers bytes into received_ and sets complete_ at end of file.
 * reported() and awaitReport() both build on it, so bytes taken by one are kept for the other.
 */
#include "support/ReportingProgram.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ordax::test {

// The script's lines are in the order awaitReport() parses: two signal masks, the parent, then
// process, group and session, then the arguments. It cuts the stat text after its last ") "
// because the program name in the parentheses may itself hold spaces.
ReportingProgram::ReportingProgram(const std::filesystem::path& folder, const std::string& name)
    : path_(folder / name), pipePath_(folder / (name + ".report")) {
    if (::mkfifo(pipePath_.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make the report pipe");
    }
    // Open for reading before any writer, without waiting for one: the program's own open then
    // never blocks, and the pipe hangs up only once a writer has come and gone.
    pipe_ = ::open(pipePath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe_ < 0) {
        throw std::runtime_error("cannot open the report pipe");
    }
    // bash keeps the masks it was started with (dash clears the blocked set at start), so its own
    // status shows them.
    std::ofstream(path_) << "#!/bin/bash\n"
                         << "{\n"
                         << "    grep '^SigBlk:' /proc/$$/status\n"
                         << "    grep '^SigIgn:' /proc/$$/status\n"
                         << "    echo \"$PPID\"\n"
                         << "    stat=$(</proc/$$/stat)\n"
                         << "    read -r _ _ group session _ <<<\"${stat##*) }\"\n"
                         << "    echo \"$$ $group $session\"\n"
                         << "    for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done\n"
                         << "} >'" << pipePath_.string() << "'\n";
    // The temporary stream was closed at the end of its statement, so the script is complete on
    // disk before it may be executed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

ReportingProgram::~ReportingProgram() {
    ::close(pipe_);
}

// Reads until the pipe ends or a wait of timeoutMs brings nothing. The timeout holds for each wait
// and starts again after every piece of data.
void ReportingProgram::readAvailable(int timeoutMs) {
    while (!complete_) {
        pollfd watched{pipe_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        char buffer[4096];
        const ssize_t count = ::read(pipe_, buffer, sizeof buffer);
        // A count of 0 means that no writer has the pipe open any more, so the report is whole. An
        // interrupted or momentarily empty read goes round again.
        if (count > 0) {
            received_.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            complete_ = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// An ended process keeps its /proc entry until its parent has waited for it, so a vanished entry
// shows that it was collected and not merely that it ended.
bool ReportingProgram::awaitCollected(pid_t process, std::chrono::milliseconds patience) {
    const std::filesystem::path entry = "/proc/" + std::to_string(process);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::filesystem::exists(entry)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ReportingProgram::reported() {
    readAvailable(0);
    return complete_;
}

std::optional<ReportingProgram::Report> ReportingProgram::awaitReport(
    std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!complete_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // This may return before the report is whole, so the loop checks complete_ and the time
        // left again. After a wait that gave up, a later call goes on with what was received.
        readAvailable(static_cast<int>(left.count()));
    }
    std::istringstream lines(received_);
    Report report;
    std::string line;
    // Each call takes the next line, so the calls must follow the script's order. In a mask,
    // signal n is bit n - 1: "SigIgn:" with 0000000000000006 has bits 1 and 2 set, which are
    // SIGINT (2) and SIGQUIT (3).
    const auto mask = [&](const char* label) -> std::uint64_t {
        std::getline(lines, line);
        const std::string prefix = std::string(label) + ":\t";
        if (line.rfind(prefix, 0) != 0) {
            throw std::runtime_error("the report has no " + std::string(label));
        }
        return std::stoull(line.substr(prefix.size()), nullptr, 16);
    };
    report.blockedSignals = mask("SigBlk");
    report.ignoredSignals = mask("SigIgn");
    std::getline(lines, line);
    report.parent = static_cast<pid_t>(std::stol(line));
    std::getline(lines, line);
    std::istringstream(line) >> report.process >> report.processGroup >> report.session;
    // Each remaining line is one argument. An empty argument is kept as an empty string, while one
    // with a line break in it would come back as two.
    while (std::getline(lines, line)) {
        report.arguments.push_back(line);
    }
    return report;
}

}  // namespace ordax::test
