#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hwsim/Hwsim.hpp"
#include "platform/sysctl/Sysctl.hpp"

namespace ordax::platform {

namespace {

// The simulated machine's values; when it does not run, every name is unknown.
//
// A machine's named values never change while it runs, and the control loop asks for the model
// at every tick: a value once answered is kept for as long as the link leads to the same machine
// (hwsimLinkEra), so that a steady read costs no exchange. Unknown names are asked afresh.
class SimulatedMachineSysctl final : public SysctlReader {
  public:
    int read(const char* name, void* buffer, std::size_t* size) const override {
        if (name == nullptr || size == nullptr) {
            return -1;
        }
        const std::uint64_t era = hwsimLinkEra();
        {
            std::lock_guard lock(mutex_);
            if (auto found = kept_.find(std::string_view(name));
                found != kept_.end() && found->second.era == era) {
                return answerSysctlRead(found->second.bytes, buffer, size);
            }
        }
        auto reply = hwsimRequest({{"op", "sysctl"}, {"name", name}});
        if (!reply || hwsimStatus(*reply) != 0) {
            return -1;
        }
        auto value = reply->find("value");
        if (value == reply->end() || !value->is_binary()) {
            return -1;
        }
        const std::vector<std::uint8_t>& bytes = value->get_binary();
        // An answer that came over a connection opened meanwhile belongs to an era that began
        // during this read: kept from the next read on.
        if (hwsimLinkEra() == era) {
            std::lock_guard lock(mutex_);
            if (kept_.size() >= kMaxKept) {
                kept_.clear();
            }
            kept_.insert_or_assign(std::string(name), Kept{era, bytes});
        }
        return answerSysctlRead(bytes, buffer, size);
    }

  private:
    // The callers ask for a dozen names; the bound only keeps a caller that walks many from
    // growing the table without end.
    static constexpr std::size_t kMaxKept = 64;

    struct Kept {
        std::uint64_t era = 0;
        std::vector<std::uint8_t> bytes;
    };

    mutable std::mutex mutex_;
    mutable std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace

const SysctlReader& systemSysctl() {
    static const SimulatedMachineSysctl reader;
    return reader;
}

}  // namespace ordax::platform
