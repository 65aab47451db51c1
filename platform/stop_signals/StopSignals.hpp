#pragma once

// Stop requests (SIGTERM from a service manager or kill, SIGINT from a
// terminal, SIGHUP from a closed session) arrive as a readable descriptor
// instead of through a handler, so no code of the program runs in signal
// context. Every implementation provides:
//  - openStopSignals(): blocks the three signals in the calling thread and
//    returns a descriptor (close-on-exec, non-blocking) that is readable while
//    one of them is pending; -1 with errno set, and the mask as it was, when
//    none can be made. Called before any other thread starts, so that every
//    thread inherits the mask and none of them takes a signal's default action.
//  - takeStopSignal(descriptor): consumes one pending stop signal and returns
//    its number; 0 when none is pending.
namespace ordax::platform {

int openStopSignals();
int takeStopSignal(int descriptor);

}  // namespace ordax::platform
