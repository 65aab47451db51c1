#include "platform/hwsim/Hwsim.hpp"
#include "platform/sysctl/Sysctl.hpp"

namespace ordax::platform {

namespace {

// The simulated machine's values, asked afresh at every read; when it does not
// run, every name is unknown.
class SimulatedMachineSysctl final : public SysctlReader {
  public:
    int read(const char* name, void* buffer, std::size_t* size) const override {
        if (name == nullptr || size == nullptr) {
            return -1;
        }
        auto reply = hwsimRequest({{"op", "sysctl"}, {"name", name}});
        if (!reply || hwsimStatus(*reply) != 0) {
            return -1;
        }
        auto value = reply->find("value");
        if (value == reply->end() || !value->is_binary()) {
            return -1;
        }
        return answerSysctlRead(value->get_binary(), buffer, size);
    }
};

}  // namespace

const SysctlReader& systemSysctl() {
    static const SimulatedMachineSysctl reader;
    return reader;
}

}  // namespace ordax::platform
