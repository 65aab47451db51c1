#pragma once

// Writes to a peer that has gone: a display server that died, a socket closed at the other end.
// Every implementation provides making such a write fail with its own error, for the whole
// process, instead of raising the signal whose default action ends the process on the spot,
// before anything it holds is handed back. Children started through platform/child_process get
// the default action back. Throws std::system_error when the system refuses.
namespace ordax::platform {

void ignoreBrokenPipeSignal();

}  // namespace ordax::platform
