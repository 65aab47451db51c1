#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ordax::test {

// Mesa's software rasteriser keeps two small blocks for good from the first
// draw call on a context. Scopes that draw hide them from LeakSanitizer; the
// chart's own objects are built and freed outside such scopes, where leaks
// still count.
#if defined(__SANITIZE_ADDRESS__)
using DriverAllocationsIgnored = __lsan::ScopedDisabler;
#else
struct DriverAllocationsIgnored {};
#endif

}  // namespace ordax::test
