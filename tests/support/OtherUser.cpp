/*
 * Runs a function in a forked child that has switched to the user nobody, and hands its exit code
 * back to the parent.
 */
#include "support/OtherUser.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ordax::test {

namespace {

// Reserved for the failed switch, so a body must not return it.
constexpr int kCouldNotDropPrivileges = 125;

}  // namespace

std::optional<ChildOutcome> runAsNobody(const std::function<int()>& body) {
    if (::getuid() != 0) {
        return std::nullopt;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        return std::nullopt;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    pid_t child = ::fork();
    if (child < 0) {
        return ChildOutcome{};
    }
    if (child == 0) {
        // The group changes first, because after setuid() the child may no longer change it.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(kCouldNotDropPrivileges);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return ChildOutcome{};
    }
    int code = WEXITSTATUS(status);
    return ChildOutcome{code != kCouldNotDropPrivileges, code};
}

}  // namespace ordax::test
