// OrdaxFanControlHelper: the privileged fan-control helper. No command line, no configuration.

#include <cstdio>
#include <memory>

#include <syslog.h>

#include "fan_control_helper/HelperService.hpp"

namespace {

// The one service of the process, kept until it exits.
std::shared_ptr<ordax::HelperService> service;

}  // namespace

int main() {
    ::openlog("OrdaxFanControlHelper", LOG_PID, LOG_DAEMON);
    try {
        service = ordax::HelperService::create();
        service->resumeListener();
    } catch (const std::exception& error) {
        ::syslog(LOG_ERR, "%s", "helper could not listen for connections");
        std::fprintf(stderr, "OrdaxFanControlHelper: %s\n", error.what());
        return 1;
    }
    service->run();
    return 0;
}
