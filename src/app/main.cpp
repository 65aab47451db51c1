#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/AppBuildInfo.hpp"
#include "app/LaunchInformation.hpp"
#include "app/OrdaxApplication.hpp"
#include "platform/broken_pipe/BrokenPipe.hpp"
#include "platform/stop_signals/StopSignals.hpp"

int main(int argc, char** argv) {
    // Answered before Qt starts, so that they need no display.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto text = ordax::LaunchInformation::answer(
            arguments, ordax::AppBuildInfo(ordax::AppBuildEnvironment::forThisProcess()))) {
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    try {
        // A display server that dies under the program must show as a lost
        // connection, which hands the fans back on the way out, not end it at
        // its next write.
        ordax::platform::ignoreBrokenPipeSignal();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Ordax: broken pipes end the program: %s\n", error.what());
    }
    // Before the application starts any thread, so that none of them takes a
    // stop signal's default action and leaves the fans as they are.
    std::optional<ordax::platform::StopSignals> stopSignals;
    try {
        stopSignals.emplace();
    } catch (const std::exception& error) {
        // Without them a stop signal ends Ordax at once; the helper still hands
        // its fans back when the connection drops.
        std::fprintf(stderr, "Ordax: stop signals are not handled: %s\n", error.what());
    }
    int status = 0;
    {
        QApplication application(argc, argv);
        status = ordax::runOrdaxApplication(application, stopSignals ? &*stopSignals : nullptr);
    }
    // Ends without giving the stop signals back: exit() leaves main's own objects
    // alone, so a second stop request during the teardown stays unread instead
    // of taking its default action and turning a clean exit into a killed one.
    std::exit(status);
}
