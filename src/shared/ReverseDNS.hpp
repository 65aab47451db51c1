#pragma once

#include <string_view>

namespace ordax {

// Every reverse-DNS name of the system (the helper's service, the external-control
// notifications) starts with this prefix.
inline constexpr std::string_view kReverseDNSPrefix = "io.ordax.velquist.";

constexpr bool hasReverseDNSPrefix(std::string_view name) {
    return name.starts_with(kReverseDNSPrefix);
}

}  // namespace ordax
