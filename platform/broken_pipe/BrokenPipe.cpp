/*
 * Sets SIGPIPE to ignored for the whole process, so that writing to a closed pipe or socket fails
 * with EPIPE instead.
 */
#include "platform/broken_pipe/BrokenPipe.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

namespace ordax::platform {

void ignoreBrokenPipeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

}  // namespace ordax::platform
