/*
 * Keeps every launch flag as given, conflicting ones included; they are ranked only when
 * fanControllerChoice() is asked, and handsFansBackAtStart() builds on that choice.
 */
#include "app/LaunchOptions.hpp"

#include <algorithm>

namespace ordax {

LaunchOptions LaunchOptions::fromArguments(const std::vector<std::string>& arguments) {
    const auto present = [&](const char* flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    LaunchOptions options;
    options.allowExternalControl = present(allowExternalControlFlag);
    options.harnessSimulatedFans = present(harnessSimulatedFansFlag);
    options.xpcOnlyFans = present(xpcOnlyFansFlag);
    options.localOnlyFans = present(localOnlyFansFlag);
    options.hybridFans = present(hybridFansFlag);
    options.adaptiveRefreshAfterFinalization = present(adaptiveRefreshFlag);
    return options;
}

FanControllerChoice LaunchOptions::fanControllerChoice() const {
    if (harnessSimulatedFans) {
        return FanControllerChoice::simulated;
    }
    if (xpcOnlyFans) {
        return FanControllerChoice::helperOnly;
    }
    if (localOnlyFans) {
        return FanControllerChoice::localOnly;
    }
    // Also reached without --hybrid-fans, which only adds local writes: --xpc-only-fans together
    // with --hybrid-fans still gives helperOnly.
    return FanControllerChoice::hybrid;
}

bool LaunchOptions::handsFansBackAtStart() const {
    const FanControllerChoice choice = fanControllerChoice();
    // No flags give hybrid without local writes, so false; --hybrid-fans alone gives true, and
    // adding --xpc-only-fans makes it false again.
    return choice == FanControllerChoice::localOnly ||
           (choice == FanControllerChoice::hybrid && allowsLocalWriteFallback());
}

}  // namespace ordax
