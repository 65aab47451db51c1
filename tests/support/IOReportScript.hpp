#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ordax::test {

// The performance-report stand-in built in this tree, by its full path: the file the
// telemetry bridge finds by name through its run path.
const char* ioReportStandInPath();

// Drives the performance-report stand-in library with scripted frames: the
// library built in this tree, the same one the telemetry bridge opens.
// Creating a script clears every channel and frame; destroying it hands the
// library back to the simulated machine.
class IOReportScript {
  public:
    IOReportScript();
    ~IOReportScript();
    IOReportScript(const IOReportScript&) = delete;
    IOReportScript& operator=(const IOReportScript&) = delete;

    std::int32_t simple(const char* group, const char* subgroup, const char* name,
                        const char* unit = nullptr);
    std::int32_t states(const char* group, const char* subgroup, const char* name,
                        const std::vector<std::string>& stateNames);
    // A new frame, starting as a copy of the last one.
    IOReportScript& frame();
    IOReportScript& value(std::int32_t channel, std::int64_t value);
    IOReportScript& residency(std::int32_t channel, std::int32_t state, std::int64_t residency);
    // All residencies of a state channel at once, in state order.
    IOReportScript& residencies(std::int32_t channel, const std::vector<std::int64_t>& values);

    // Hands the library to the simulated machine, forgetting any script and
    // the channel list it read from an earlier machine: the next subscription
    // reads the channels of the machine this process is pointed at now.
    static void handBackToMachine();

  private:
    struct Functions;
    static const Functions& load();
    const Functions& functions_;
};

}  // namespace ordax::test
