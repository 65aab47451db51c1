#include "platform/sysctl/Sysctl.hpp"

namespace ordax::platform {

namespace {

// Until the simulated machine answers, no named value is readable.
class UnavailableSysctl final : public SysctlReader {
  public:
    int read(const char*, void*, std::size_t*) const override { return -1; }
};

}  // namespace

const SysctlReader& systemSysctl() {
    static const UnavailableSysctl reader;
    return reader;
}

}  // namespace ordax::platform
