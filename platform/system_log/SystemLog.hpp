#pragma once

#include <string_view>

// The system log of a daemon. Every implementation provides:
//  - opening the log once, under the program's name, with the process id on every message;
//  - notices and errors whose text is taken as data, never as a format, so no message can
//    read or write memory through conversion directives;
//  - closing the log on the way out.
namespace ordax::platform {

void openSystemLog(const char* programName);
void logNotice(std::string_view message);
void logError(std::string_view message);
void closeSystemLog();

}  // namespace ordax::platform
