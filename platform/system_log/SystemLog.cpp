/*
 * Passes messages to syslog through zero-terminated copies, since a string_view may lack the
 * terminator that %s needs.
 */
#include "platform/system_log/SystemLog.hpp"

#include <string>

#include <syslog.h>

namespace ordax::platform {

// openlog may keep this pointer, so the name must outlive all logging.
void openSystemLog(const char* programName) {
    ::openlog(programName, LOG_PID, LOG_DAEMON);
}

void logNotice(std::string_view message) {
    ::syslog(LOG_NOTICE, "%s", std::string(message).c_str());
}

void logError(std::string_view message) {
    ::syslog(LOG_ERR, "%s", std::string(message).c_str());
}

void closeSystemLog() {
    ::closelog();
}

}  // namespace ordax::platform
