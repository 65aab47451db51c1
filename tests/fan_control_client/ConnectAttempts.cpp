/*
 * Counts connection attempts to one socket path by defining connect() in the test program itself.
 * A call is first compared with the watched path, then handed to the C library's function. The
 * path and the counter are shared by the whole process and guarded by one mutex, so attempts from
 * several threads add up correctly.
 */
#include "fan_control_client/ConnectAttempts.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// An empty path means that no socket is watched, and then no address matches.
struct Watch {
    std::mutex mutex;
    std::optional<std::string> path;
    int attempts = 0;
};

Watch& watch() {
    static Watch instance;
    return instance;
}

void count(const sockaddr* address, socklen_t length) {
    if (address == nullptr || address->sa_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path)) {
        return;
    }
    const auto* unixAddress = reinterpret_cast<const sockaddr_un*>(address);
    // The path need not end in a null byte, so the search for its end is bounded by the length the
    // caller gave.
    std::size_t room = length - offsetof(sockaddr_un, sun_path);
    std::string path(unixAddress->sun_path, ::strnlen(unixAddress->sun_path, room));
    Watch& watched = watch();
    std::lock_guard lock(watched.mutex);
    if (watched.path == path) {
        ++watched.attempts;
    }
}

}  // namespace

// Stands in for the C library's connect() in this test program: the controller's library reaches
// it through its dynamic symbol, as it would an interposed one.
extern "C" __attribute__((visibility("default"))) int connect(int socket, const sockaddr* address,
                                                              socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    // RTLD_NEXT finds the definition after this one; calling connect() by name would recurse
    // without end.
    static const Connect real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    // Counting first leaves errno as the real call set it.
    count(address, length);
    return real(socket, address, length);
}

namespace ordax::test {

ConnectAttempts::ConnectAttempts(const std::filesystem::path& socketPath) {
    Watch& watched = watch();
    std::lock_guard lock(watched.mutex);
    if (watched.path) {
        throw std::logic_error("one socket is counted at a time");
    }
    watched.path = socketPath.string();
    watched.attempts = 0;
}

ConnectAttempts::~ConnectAttempts() {
    Watch& watched = watch();
    std::lock_guard lock(watched.mutex);
    watched.path.reset();
}

int ConnectAttempts::take() {
    Watch& watched = watch();
    std::lock_guard lock(watched.mutex);
    // Reading and zeroing under one lock keeps an attempt made in between from being lost.
    int attempts = watched.attempts;
    watched.attempts = 0;
    return attempts;
}

}  // namespace ordax::test
