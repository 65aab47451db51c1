#include "platform/stop_signals/StopSignals.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ordax::platform {

struct StopSignals::SavedMask {
    sigset_t mask;
};

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignals::StopSignals() : saved_(std::make_unique<SavedMask>()) {
    const sigset_t set = stopSet();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, &saved_->mask); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    // Never blocking: a caller that watches the descriptor in its own loop may be woken with
    // nothing to read, and must not then wait inside that loop. wait() blocks in poll instead.
    descriptor_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (descriptor_ < 0) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
}

StopSignals::~StopSignals() {
    ::close(descriptor_);
    ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

int StopSignals::wait() const {
    for (;;) {
        pollfd watched{descriptor_, POLLIN, 0};
        if (::poll(&watched, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if ((watched.revents & (POLLERR | POLLNVAL)) != 0) {
            // A descriptor that can no longer be watched cannot tell a stop from none; ending
            // the wait hands the caller's resources back rather than holding them forever.
            return 0;
        }
        try {
            if (const int signal = take(); signal != 0) {
                return signal;
            }
        } catch (const std::system_error&) {
            return 0;
        }
    }
}

int StopSignals::take() const {
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t count = ::read(descriptor_, &info, sizeof info);
        if (count == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return 0;
        }
        // A signalfd reads whole records or fails; anything else is a broken descriptor.
        throw std::system_error(count < 0 ? errno : EIO, std::generic_category(), "signalfd read");
    }
}

}  // namespace ordax::platform
