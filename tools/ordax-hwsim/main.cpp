/*
 * Turns the command line into either a one-off fan report or a running simulated machine. When the
 * first argument is "status", control goes to the client path, which prints the fans of a machine
 * already listening and ends. Otherwise the options fill a MachineProfile, and machine, request
 * handler and server are built from it in that order, with the stop signals set up before them.
 * The exit status is 2 for a bad command line and 1 when setup, listening or the server loop
 * fails.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "FanStatusReport.hpp"
#include "HwsimServer.hpp"
#include "RequestHandler.hpp"
#include "SimulatedMachine.hpp"
#include "platform/stop_signals/StopSignals.hpp"
#include "shared/BuildVersion.hpp"

namespace {

// Printed to stdout by --help and to stderr after a usage error. The defaults quoted here (2 fans,
// fpe2, Mac14,6, seed 1) are those of MachineProfile's initialisers, and the ranges are those
// passed to parseNumber, so a change in either place has to be repeated here.
constexpr const char* kUsage = R"(Usage: ordax-hwsim [options]
       ordax-hwsim status [--socket PATH]

Plays the hardware of a fan-cooled laptop for Ordax on machines that have none:
an SMC with fan and temperature keys, fans, a thermal model driven by this
machine's CPU load, clock tables, performance-report channels (energy, CPU
and GPU state residencies, GPU counters, temperatures), power-management levels
and named system values. Serves them on a Unix socket until SIGTERM, SIGINT or SIGHUP.

"status" asks the machine already running on the socket for its fans and prints
one line per fan: its mode (automatic or manual), target and actual RPM.

Options:
  --socket PATH          listen here (default: $ORDAX_HWSIM_SOCKET, else
                         /run/ordax/hwsim.sock for root, else
                         $XDG_RUNTIME_DIR/ordax-hwsim.sock)
  --fans N               number of fans, 0 to 9 (default 2)
  --fan-type TYPE        type of the fan speed keys: fpe2 (default) or flt
  --no-forced-mode       no "FS! " key: fans switch to manual through F<i>Md
  --no-performance-warning
                         the machine offers no performance-warning level
  --model ID             model identifier answered for hw.model (default Mac14,6)
  --seed N               seed of the sensor offsets and noise (default 1)
  --stepped-time         time stands still until a client asks it to move on,
                         and the CPU load is fixed; enables the test-control
                         requests (for tests)
  --help                 show this text
  --version              print the version and exit
)";

// Accepts a decimal number only if the whole text is used up and it lies in low..high, both
// included; out is left untouched on failure. With 0 to 9, "7" gives 7, while "7x" fails because
// end stops at the x, and "12" fails on the range.
bool parseNumber(std::string_view text, long low, long high, long& out) {
    char* end = nullptr;
    // strtol needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    long value = std::strtol(copy.c_str(), &end, 10);
    // The empty text is tested by itself because strtol returns 0 for it with end on the
    // terminator, which would otherwise pass as a valid 0.
    if (copy.empty() || *end != 0 || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

int usageError(const std::string& problem) {
    std::fprintf(stderr, "ordax-hwsim: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
}

// ordax-hwsim status [--socket PATH]: a client of the running machine, like Ordax itself.
int status(int argc, char** argv) {
    // Starts at 2 because argv[1] is the word "status" itself.
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--socket" && i + 1 < argc && argv[i + 1][0] != 0) {
            // The platform layer finds the machine through this variable, for every client alike.
            ::setenv("ORDAX_HWSIM_SOCKET", argv[++i], 1);
        } else if (option == "--socket") {
            return usageError("--socket needs a path");
        } else {
            return usageError("unknown option " + std::string(option) + " of status");
        }
    }
    return ordax::hwsim::printFanStatus();
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument; after an option, "status" is reported as an unknown
    // option.
    if (argc > 1 && std::string_view(argv[1]) == "status") {
        return status(argc, argv);
    }
    ordax::hwsim::MachineProfile profile;
    std::string socketPath;
    bool steppedTime = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        // Takes the next argument as the current option's value and moves i past it, so the loop
        // does not read it as an option. It does not look at the text: in "--socket --fans", the
        // path is "--fans".
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string_view(argv[++i]);
        };
        long number = 0;
        // Acts as soon as it is reached, so an error in an earlier option wins: "--fans 12 --help"
        // ends with the usage error.
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--version") {
            std::printf("ordax-hwsim %s\n", ordax::versionWithBuild().c_str());
            return 0;
        } else if (option == "--socket") {
            auto path = value();
            if (!path || path->empty()) {
                return usageError("--socket needs a path");
            }
            socketPath = *path;
        } else if (option == "--fans") {
            auto text = value();
            if (!text || !parseNumber(*text, 0, 9, number)) {
                return usageError("--fans needs a number from 0 to 9");
            }
            profile.fans = static_cast<int>(number);
        } else if (option == "--fan-type") {
            auto text = value();
            if (!text || (*text != "fpe2" && *text != "flt")) {
                return usageError("--fan-type needs fpe2 or flt");
            }
            profile.floatFanKeys = *text == "flt";
        } else if (option == "--no-forced-mode") {
            profile.forcedModeMask = false;
        } else if (option == "--no-performance-warning") {
            profile.performanceWarning = false;
        } else if (option == "--model") {
            auto text = value();
            if (!text || text->empty()) {
                return usageError("--model needs an identifier");
            }
            profile.model = *text;
        } else if (option == "--seed") {
            auto text = value();
            // The upper bound is the largest 32-bit unsigned value, so the cast below loses
            // nothing.
            if (!text || !parseNumber(*text, 0, 4294967295L, number)) {
                return usageError("--seed needs a number from 0 to 4294967295");
            }
            profile.seed = static_cast<std::uint32_t>(number);
        } else if (option == "--stepped-time") {
            steppedTime = true;
        } else {
            return usageError("unknown option " + std::string(option));
        }
    }
    // Still empty only when --socket was not given, since an empty path is refused above.
    if (socketPath.empty()) {
        socketPath = ordax::platform::hwsimSocketPath();
    }

    // An optional lets the construction fail inside the try block while the object lives on to the
    // end of main, where the server loop needs its descriptor.
    std::optional<ordax::platform::StopSignals> stops;
    try {
        stops.emplace();
    } catch (const std::exception& error) {
        // Unread, a blocked stop signal would never stop the machine.
        std::fprintf(stderr, "ordax-hwsim: %s\n", error.what());
        return 1;
    }

    ordax::hwsim::SimulatedMachine machine(profile);
    ordax::hwsim::RequestHandler handler(machine, steppedTime);
    ordax::hwsim::HwsimServer server(socketPath, machine, handler, steppedTime);
    if (auto error = server.listen()) {
        std::fprintf(stderr, "ordax-hwsim: %s\n", error->c_str());
        return 1;
    }
    try {
        server.run(stops->descriptor());
    } catch (const std::exception& error) {
        // Requests are answered inside the loop; only running out of memory ends up here.
        std::fprintf(stderr, "ordax-hwsim: %s\n", error.what());
        return 1;
    }
    return 0;
}
