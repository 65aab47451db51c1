/*
 * Merges requests under one mutex into a single batch, which take() empties.
 */
#include "app/PendingLoopCommands.hpp"

#include <utility>

namespace ordax {

bool PendingLoopCommands::requestMode(ControlMode mode) {
    std::lock_guard lock(mutex_);
    const bool wasEmpty = !pending_.mode && !pending_.cooldown;
    pending_.mode = mode;
    // Mode A, cooldown on, then mode B leaves B pending, to follow the cooldown.
    pending_.cooldownLast = false;
    return wasEmpty;
}

bool PendingLoopCommands::requestCooldown(bool enabled) {
    std::lock_guard lock(mutex_);
    const bool wasEmpty = !pending_.mode && !pending_.cooldown;
    pending_.cooldown = enabled;
    pending_.cooldownLast = true;
    return wasEmpty;
}

PendingLoopCommands::Batch PendingLoopCommands::take() {
    std::lock_guard lock(mutex_);
    // Swapped under the lock, so a request lands in this batch or the next.
    return std::exchange(pending_, Batch{});
}

}  // namespace ordax
