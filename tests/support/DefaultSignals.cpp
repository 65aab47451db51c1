#include "support/DefaultSignals.hpp"

#include <csignal>
#include <cstdint>
#include <stdexcept>

#include <sys/syscall.h>
#include <unistd.h>

namespace ordax::test {

namespace {

// The kernel's own sigaction. With the default action, no flags and an empty mask every field
// past the handler is zero, so the layout is the same wherever a restorer field exists or not.
struct KernelSignalAction {
    std::uintptr_t handler = 0;  // SIG_DFL
    unsigned long flags = 0;
    std::uintptr_t restorer = 0;
    std::uint64_t mask = 0;
};

// The kernel's signal set: 64 signals.
using KernelSignalSet = std::uint64_t;

// The highest signal number the kernel knows on Linux.
constexpr int kLastSignal = 64;

}  // namespace

void restoreDefaultSignals() noexcept {
    const KernelSignalAction defaultAction;
    for (int number = 1; number <= kLastSignal; ++number) {
        // SIGKILL and SIGSTOP refuse a change; their action is the default already.
        ::syscall(SYS_rt_sigaction, number, &defaultAction, nullptr, sizeof(KernelSignalSet));
    }
    const KernelSignalSet none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(KernelSignalSet));
}

DefaultSignalsSpawnAttributes::DefaultSignalsSpawnAttributes() {
    sigset_t every;
    sigset_t none;
    sigfillset(&every);
    sigemptyset(&none);
    if (posix_spawnattr_init(&attributes_) != 0) {
        throw std::runtime_error("cannot make the attributes of a child program");
    }
    if (posix_spawnattr_setsigdefault(&attributes_, &every) != 0 ||
        posix_spawnattr_setsigmask(&attributes_, &none) != 0 ||
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) !=
            0) {
        posix_spawnattr_destroy(&attributes_);
        throw std::runtime_error("cannot make the attributes of a child program");
    }
}

DefaultSignalsSpawnAttributes::~DefaultSignalsSpawnAttributes() {
    posix_spawnattr_destroy(&attributes_);
}

}  // namespace ordax::test
