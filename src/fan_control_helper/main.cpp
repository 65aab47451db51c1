// OrdaxFanControlHelper: the privileged fan-control helper. No command line, no configuration.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "fan_control_helper/HelperService.hpp"
#include "platform/stop_signals/StopSignals.hpp"
#include "platform/system_log/SystemLog.hpp"

namespace {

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

int main() {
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
