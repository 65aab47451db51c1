// OrdaxFanControlHelper: the privileged fan-control helper. No configuration; the command line
// only asks what it is.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "fan_control_helper/HelperService.hpp"
#include "platform/stop_signals/StopSignals.hpp"
#include "platform/system_log/SystemLog.hpp"
#include "shared/BuildVersion.hpp"

namespace {

constexpr const char* kUsage = "Usage: OrdaxFanControlHelper [--help | --version]\n";

constexpr const char* kHelp =
    "Serves the fan-control requests of Ordax on its socket in /run/ordax (ORDAX_XPC_DIR\n"
    "overrides the folder) and hands every fan back to the system when Ordax falls silent\n"
    "or goes. Run by the system's service manager as root; it takes no options.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  print the version and exit\n";

// Answers the command line before anything is opened or created. Absent when the helper is to
// serve; otherwise the exit status.
std::optional<int> answerCommandLine(int argc, char** argv) {
    if (argc <= 1) {
        return std::nullopt;
    }
    const bool help = std::strcmp(argv[1], "--help") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc > 2 || (!help && !version)) {
        const char* unexpected = help || version ? argv[2] : argv[1];
        std::fprintf(stderr, "OrdaxFanControlHelper: unexpected argument %s\n%s", unexpected,
                     kUsage);
        return 2;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
    } else {
        std::printf("OrdaxFanControlHelper %s\n", ordax::versionWithBuild().c_str());
    }
    return 0;
}

// Hands the fans back when main is left by any road, an exception included.
class StopOnExit {
  public:
    explicit StopOnExit(std::shared_ptr<ordax::HelperService> service)
        : service_(std::move(service)) {}
    ~StopOnExit() {
        try {
            service_->stop();
        } catch (...) {
            // Nothing more can be done on the way out.
        }
    }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

  private:
    std::shared_ptr<ordax::HelperService> service_;
};

}  // namespace

int main(int argc, char** argv) {
    // A privileged program that was only asked what it is starts nothing.
    if (const std::optional<int> status = answerCommandLine(argc, argv)) {
        return *status;
    }
    ordax::platform::openSystemLog("OrdaxFanControlHelper");
    // Stop requests (a service stop, a shutdown, a closed terminal) are taken over before any
    // thread starts, so that every thread inherits that and none of them takes the signal's
    // default action.
    std::optional<ordax::platform::StopSignals> stopSignals;
    try {
        stopSignals.emplace();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "OrdaxFanControlHelper: %s\n", error.what());
        return 1;
    }

    std::shared_ptr<ordax::HelperService> service;
    try {
        service = ordax::HelperService::create();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "OrdaxFanControlHelper: %s\n", error.what());
        return 1;
    }
    {
        StopOnExit guard(service);
        try {
            service->resumeListener();
        } catch (const std::exception& error) {
            ordax::platform::logError("helper could not listen for connections");
            std::fprintf(stderr, "OrdaxFanControlHelper: %s\n", error.what());
            return 1;
        }
        stopSignals->wait();
    }
    // The fans are back with the system. Connections may still be served by their threads, so
    // the process ends here rather than through static destruction under their feet.
    ordax::platform::closeSystemLog();
    std::fflush(nullptr);
    std::_Exit(0);
}
