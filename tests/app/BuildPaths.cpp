/*
 * Joins path macros fixed at compile time into the strings the tests use to find programs and
 * files.
 */
#include "BuildPaths.hpp"

namespace ordax::test {

QString ordaxProgram() {
    return QStringLiteral(ORDAX_APP_PROGRAM);
}

QString screenshotFolder() {
    return QStringLiteral(ORDAX_SCREENSHOT_DIR);
}

QString repositoryFile(const char* relativePath) {
    return QStringLiteral(ORDAX_SOURCE_DIR "/") + QString::fromUtf8(relativePath);
}

}  // namespace ordax::test
