#pragma once

#include <functional>
#include <optional>

namespace ordax::test {

// Exit code a child process ran into as an unprivileged user.
struct ChildOutcome {
    bool ranAsNobody = false;  // false: the user could not be taken on
    int exitCode = -1;
};

// Forks; the child becomes the user "nobody" and exits with body's result.
// Nothing when this process cannot become another user (not root, or no
// such user): callers skip their test then.
std::optional<ChildOutcome> runAsNobody(const std::function<int()>& body);

}  // namespace ordax::test
