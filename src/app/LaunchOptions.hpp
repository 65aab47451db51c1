#pragma once

#include <string>
#include <vector>

namespace ordax {

// Which fan controller the launch flags choose.
enum class FanControllerChoice { simulated, helperOnly, localOnly, hybrid };

// The launch flags, read once from the argument list. A flag counts only when
// one argument equals it letter for letter; no flag takes a value.
struct LaunchOptions {
    static constexpr const char* allowExternalControlFlag = "--allow-external-control";
    static constexpr const char* harnessSimulatedFansFlag = "--harness-simulated-fans";
    static constexpr const char* xpcOnlyFansFlag = "--xpc-only-fans";
    static constexpr const char* localOnlyFansFlag = "--local-only-fans";
    static constexpr const char* hybridFansFlag = "--hybrid-fans";
    static constexpr const char* adaptiveRefreshFlag = "--adaptive-refresh-after-finalization";

    bool allowExternalControl = false;
    bool harnessSimulatedFans = false;
    bool xpcOnlyFans = false;
    bool localOnlyFans = false;
    bool hybridFans = false;
    bool adaptiveRefreshAfterFinalization = false;

    static LaunchOptions fromArguments(const std::vector<std::string>& arguments);

    // The first present of simulated, helper-only and local-only wins; without
    // any, the hybrid controller.
    FanControllerChoice fanControllerChoice() const;
    // The hybrid controller writes through its local side only with --hybrid-fans.
    bool allowsLocalWriteFallback() const { return hybridFans; }
    // The local controller, and the hybrid one where it may write locally. What this process
    // wrote through its own side of them nobody hands back once it is killed, so a launch with
    // either hands every fan back before it drives any (the hybrid one asks the helper first, as
    // for every write). Without local writes every write went through the helper, which hands
    // the fans back itself; asking it at launch would only name a missing helper in System mode.
    bool handsFansBackAtStart() const;
};

}  // namespace ordax
