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
// Nothing to hide without the sanitizer; a scope object all the same, so that
// the drawing scopes read alike and no build warns of an unused variable.
struct DriverAllocationsIgnored {
    DriverAllocationsIgnored() {}
    ~DriverAllocationsIgnored() {}
    DriverAllocationsIgnored(const DriverAllocationsIgnored&) = delete;
    DriverAllocationsIgnored& operator=(const DriverAllocationsIgnored&) = delete;
};
#endif

}  // namespace ordax::test
