#include "control_loop/HybridAuthority.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

double nextRiskEMA(double riskEMA, double risk, std::size_t windowCount) {
    const double root = std::sqrt(static_cast<double>(std::max<std::size_t>(windowCount, 1)));
    const double alpha = root < 2 ? 0.5 : std::min(1 / root, 1.0);
    return alpha * risk + (1 - alpha) * riskEMA;
}

}  // namespace ordax
