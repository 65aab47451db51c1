#pragma once

#include <chrono>
#include <functional>

namespace ordax {

// The application's objects live on the main thread; core objects call back on
// their own threads. Those callbacks hand their work over with postToMainThread,
// which returns at once: no thread ever waits for the main thread, and the main
// thread never waits on a core operation.
//
// The work runs in the main thread's event loop, after what was posted before
// it. Posting needs the application object; work posted while it does not exist
// (at exit) is dropped.
void postToMainThread(std::function<void()> work);

// How much posted work has not run yet.
int pendingMainThreadWork();

// For tests, on the main thread: runs the event loop until every piece of posted
// work, and whatever that work posts in turn, has run. False when some is still
// waiting after `patience`.
bool drainMainThread(std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace ordax
