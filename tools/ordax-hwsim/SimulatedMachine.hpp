#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ReportChannels.hpp"
#include "platform/iokit/IOKit.hpp"

namespace ordax::hwsim {

// What kind of machine to play.
struct MachineProfile {
    // Fan speed keys in "flt " (4 bytes, little-endian) instead of "fpe2".
    bool floatFanKeys = false;
    // Whether the machine has the "FS! " forced-mode mask.
    bool forcedModeMask = true;
    int fans = 2;
    std::string model = "Mac14,6";
    std::uint32_t seed = 1;
    bool performanceWarning = true;
};

struct SMCKey {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
    bool writable = false;
};

// The hardware: SMC keys, fans, a first-order thermal model, clock tables,
// power-management levels and named system values. Not thread-safe: the server
// uses it from one thread.
class SimulatedMachine {
  public:
    explicit SimulatedMachine(MachineProfile profile);

    // The SMC user client's structure method on an 80-byte block. Writes from
    // an unprivileged peer are refused.
    platform::IOReturn smcCall(std::uint32_t selector, const std::vector<std::uint8_t>& input,
                               std::vector<std::uint8_t>& output, bool privileged);

    // Moves the model on by seconds with the given loads (0..1).
    void advance(double seconds, double cpuLoad);
    void setGpuLoad(double load);

    void setKey(const std::string& key, std::uint32_t type, std::vector<std::uint8_t> bytes,
                bool writable);
    bool removeKey(const std::string& key);

    std::optional<std::vector<std::uint8_t>> sysctl(const std::string& name) const;
    std::vector<std::string> registryEntries(const std::string& className) const;
    std::optional<platform::RegistryProperties> registryProperties(const std::string& className,
                                                                   const std::string& name) const;

    std::uint32_t thermalWarningLevel() const;
    std::map<std::string, std::map<std::string, double>> cpuPowerStatus() const;
    std::optional<std::uint32_t> performanceWarningLevel() const;

    // How many SMC writes the machine carried out, by key: what a test counts of the writes of
    // programs that share the fans.
    const std::map<std::string, std::int64_t>& writesByKey() const { return writesByKey_; }

    // The model's state, for requests that report it (loads 0..1, °C, W, RPM).
    double cpuLoad() const { return cpuLoad_; }
    double gpuLoad() const { return gpuLoad_; }
    double cpuTempC() const { return cpuTempC_; }
    double gpuTempC() const { return gpuTempC_; }
    double cpuPowerW() const;
    double gpuPowerW() const;
    const ReportChannels& reportChannels() const { return reports_; }

  private:
    void step(double seconds);
    void publish();
    std::optional<double> number(const std::string& key) const;
    void setNumber(const std::string& key, double value);
    bool fanIsManual(int fan) const;

    MachineProfile profile_;
    std::map<std::uint32_t, SMCKey> keys_;
    std::mt19937 random_;
    std::map<std::string, double> sensorOffsets_;
    double cpuLoad_ = 0.1;
    double gpuLoad_ = 0.05;
    double cpuTempC_ = 40.0;
    double gpuTempC_ = 38.0;
    std::vector<double> fanRPM_;
    ReportChannels reports_;
    std::map<std::string, std::int64_t> writesByKey_;
};

}  // namespace ordax::hwsim
