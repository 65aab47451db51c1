#pragma once

#include <string>
#include <vector>

#include "shared/FanLimits.hpp"

namespace ordax::hwsim {

// What `ordax-hwsim status` prints: the fans of the running machine as any
// client reads them, through the SMC fan service. One line per fan:
//   fan 0: automatic, target 1200 RPM, actual 1187 RPM
std::string fanStatusLines(const std::vector<FanLimits>& fans);

// Reads the fans of the machine on the socket the platform layer resolves and
// prints their lines on standard output. 0 on success; 1, with the reason on
// standard error, when no machine answers or the fans cannot be read.
int printFanStatus();

}  // namespace ordax::hwsim
