#include "support/CommaDecimalLocale.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ordax::test {

CommaDecimalLocale::CommaDecimalLocale() {
    previousNumeric_ = std::setlocale(LC_NUMERIC, nullptr);
    std::ofstream(directory_ / "comma.src") << "LC_NUMERIC\n"
                                               "decimal_point \"<U002C>\"\n"
                                               "thousands_sep \"<U002E>\"\n"
                                               "grouping 3;3\n"
                                               "END LC_NUMERIC\n";
    const std::string source = (directory_ / "comma.src").string();
    const std::string output = (directory_ / "comma").string();
    // Only the numeric category is defined; -c writes it despite the others' absence.
    const char* argv[] = {"localedef", "-c", "-i", source.c_str(), output.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool spawned = posix_spawnp(&pid, "localedef", &actions, nullptr,
                                      const_cast<char* const*>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (!spawned || waitpid(pid, &status, 0) != pid) {
        return;
    }
    locPath_.emplace("LOCPATH", directory_.path().string());
    // Loaded, and printf really writes a comma under it.
    char probe[16] = {};
    valid_ = std::setlocale(LC_NUMERIC, "comma") != nullptr &&
             std::snprintf(probe, sizeof probe, "%.1f", 1.5) > 0 && std::string(probe) == "1,5";
}

CommaDecimalLocale::~CommaDecimalLocale() {
    // The locale is put back before LOCPATH, which the member restores after this.
    std::setlocale(LC_NUMERIC, previousNumeric_.c_str());
}

}  // namespace ordax::test
