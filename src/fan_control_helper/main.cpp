// OrdaxFanControlHelper: the privileged fan-control helper. No command line, no configuration.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <poll.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include "fan_control_helper/HelperService.hpp"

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
            signalfd_siginfo info{};
            [[maybe_unused]] ssize_t ignored = ::read(stopFd, &info, sizeof info);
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
    // Stop requests (a service stop, a shutdown, a closed terminal) arrive as a readable
    // descriptor, so no code runs in signal context. Blocked before any thread starts, so that
    // every thread inherits the mask and none of them takes the signal's default action.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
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
