#pragma once

#include <string_view>

// Names the calling thread as the system lists it (/proc/PID/task/TID/comm), so that a reading of
// each thread's CPU time tells the program's long-lived threads apart. The system keeps the first
// 15 bytes; a name it refuses leaves the thread as it was.
namespace ordax::platform {

void nameCurrentThread(std::string_view name);

}  // namespace ordax::platform
