#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ordax {

// The keys of a probe text's three raw maps, for readers that need only which channels and
// sensors a run names and not their readings: a map node per reading is most of what decoding a
// long run's probe texts costs. Reused from text to text, so its strings keep their storage.
class RawProbeMapKeys {
  public:
    // The maps in the record's field order: power channels, report temperatures, SMC temperatures.
    static constexpr std::size_t kMapCount = 3;
    static constexpr std::size_t kPowerChannels = 0;
    static constexpr std::size_t kIOReportTemperatures = 1;
    static constexpr std::size_t kSMCTemperatures = 2;

    // The map's keys in text order, a key given twice listed twice.
    std::span<const std::string> keys(std::size_t map) const;
    bool operator==(const RawProbeMapKeys& other) const;

    void clear();
    void clear(std::size_t map);
    void add(std::size_t map, std::string_view key);

  private:
    std::array<std::vector<std::string>, kMapCount> keys_;
    std::array<std::size_t, kMapCount> counts_{};
};

}  // namespace ordax
