// OrdaxFanControlHelper: the privileged fan-control helper. No command line, no configuration.

#include <cerrno>
#include <cstdio>
#include <memory>

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "fan_control_helper/HelperService.hpp"
#include "platform/stop_signals/StopSignals.hpp"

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

// Waits until one of the stop signals arrives.
void waitForStop(int stopFd) {
    for (;;) {
        pollfd watched{stopFd, POLLIN, 0};
        if (::poll(&watched, 1, -1) > 0) {
            ordax::platform::takeStopSignal(stopFd);
            return;
        }
        if (errno != EINTR) {
            return;
        }
    }
}

}  // namespace

int main() {
    ::openlog("OrdaxFanControlHelper", LOG_PID, LOG_DAEMON);
    // Before any thread starts (a service stop, a shutdown, a closed terminal).
    const int stopFd = ordax::platform::openStopSignals();
    if (stopFd < 0) {
        std::perror("OrdaxFanControlHelper: signalfd");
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
            ::syslog(LOG_ERR, "%s", "helper could not listen for connections");
            std::fprintf(stderr, "OrdaxFanControlHelper: %s\n", error.what());
            return 1;
        }
        waitForStop(stopFd);
    }
    // The fans are back with the system. Connections may still be served by their threads, so
    // the process ends here rather than through static destruction under their feet.
    ::closelog();
    std::fflush(nullptr);
    ::_exit(0);
}
