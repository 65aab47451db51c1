#pragma once

#include <cstddef>

// Who drives the fans in quiet-hybrid mode: the system by default, the loop
// when the machine nears its throttle boundary, and the system again once the
// machine has been calm and safe long enough. The functions work on the state
// they are handed, so a shadow controller can run them on its own copy.
namespace ordax {

// The smoothed policy risk after one more risk: a short window weighs the new
// risk by a half, a long one by 1/√n.
double nextRiskEMA(double riskEMA, double risk, std::size_t windowCount);

}  // namespace ordax
