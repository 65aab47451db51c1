#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/Clock.hpp"
#include "telemetry_bridge/IOReportSample.hpp"
#include "telemetry_bridge/SMCFanService.hpp"
#include "telemetry_bridge/SMCKeyValueAccess.hpp"
#include "telemetry_bridge/SMCSnapshot.hpp"

namespace ordax {

// Snapshots of the machine's SMC: CPU and GPU temperatures from the "T" keys
// of type "flt" found once at construction, "PSTR" (or the performance
// report's component sum) as total power, and the fans; loads, clocks and
// component powers come from the performance-report sampler. Never fails.
// Not serialised: its one caller, the telemetry provider, is.
//
// A discovery that found no key (the SMC was not there yet, did not answer,
// or named none of its indices) leaves the built-in lists, or the keys of the
// last walk that found some. One that could not read the key count cost one
// request and is made again every kRediscoveryInterval. A walk that read the
// count but missed some indices (a gap in the index list) or all of them keeps
// the keys it found and is made again after kRediscoveryInterval, then twice
// as long after each such walk, at most kLongestRediscoveryInterval. Once a
// walk has listed every key, no sample enumerates keys.
class AppleSMCSnapshotSampler final : public SMCSnapshotSampling {
  public:
    static constexpr Seconds kRediscoveryInterval{2.0};
    static constexpr Seconds kLongestRediscoveryInterval{60.0};

    // The clock paces the discoveries made again; null: the system's.
    AppleSMCSnapshotSampler(std::shared_ptr<SMCKeyValueAccess> bridge,
                            std::shared_ptr<IOReportSampling> ioReportSampler,
                            std::shared_ptr<const Clock> clock = nullptr);

    SMCSnapshot sample() override;

    const std::vector<std::string>& allTempKeys() const { return allTempKeys_; }
    const std::vector<std::string>& cpuTempKeys() const { return cpuTempKeys_; }
    const std::vector<std::string>& gpuTempKeys() const { return gpuTempKeys_; }

    // Used when discovery finds no key of a class.
    static const std::vector<std::string>& builtInCPUKeys();
    static const std::vector<std::string>& builtInGPUKeys();

  private:
    void discoverTemperatureKeys();
    Seconds rediscoveryDelay() const;
    std::map<std::string, double> readTemperatures(const std::vector<std::string>& keys);

    std::shared_ptr<SMCKeyValueAccess> bridge_;
    SMCFanService fanService_;
    std::shared_ptr<IOReportSampling> ioReportSampler_;
    std::shared_ptr<const Clock> clock_;
    std::vector<std::string> allTempKeys_;
    std::vector<std::string> cpuTempKeys_;
    std::vector<std::string> gpuTempKeys_;
    // Whether the last discovery read the key count, whether one has walked
    // the whole key list, how many read the count but missed indices, and when
    // the last was made.
    bool discoveryCounted_ = false;
    bool discoveryComplete_ = false;
    int incompleteWalks_ = 0;
    Instant lastDiscovery_{};
};

// The all-zero stand-by: zero numbers, zero probes, no fans.
class FallbackSMCSnapshotSampler final : public SMCSnapshotSampling {
  public:
    SMCSnapshot sample() override;
};

}  // namespace ordax
