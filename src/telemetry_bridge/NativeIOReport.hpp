#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/Clock.hpp"
#include "telemetry_bridge/RegistryDevice.hpp"

// The native performance-report layer: loads the report library once per
// process, subscribes to the channel groups the telemetry needs, reads the
// clock tables from the registry's voltage-state tables, and reduces one delta
// sample per call to a fixed record.

// Status of every call: 0 on success, otherwise one of the kordax_io_return_t codes of
// platform/iokit.
using ordax_io_return_t = std::int32_t;

inline constexpr std::size_t kOrdaxIOReportTextCapacity = 32;
inline constexpr std::size_t kOrdaxIOReportJSONCapacity = 32768;

// One reduced sample. Every field no rule sets stays 0, texts empty.
struct ordax_ioreport_record {
    double cpuPowerW;
    double gpuPowerW;
    double anePowerW;
    double dramPowerW;
    double avePowerW;
    double ispPowerW;
    double displayPowerW;
    double displayExtPowerW;
    double pciePowerW;
    double gpuSramPowerW;
    double gpuUtilPct;
    double eClusterUtilPct;
    double pClusterUtilPct;
    double eFreqMHz;
    double pFreqMHz;
    double eMaxFreqMHz;
    double pMaxFreqMHz;
    double gpuFreqMHz;
    double gpuMaxFreqMHz;
    double gpuPowerTargetPct;
    double gpuBoostRequestedAvgLevel;
    std::int32_t gpuBoostRequestedDominantLevel;
    double gpuBoostRequestedOffPct;
    double gpuSoftwareGrantedAvgLevel;
    std::int32_t gpuSoftwareGrantedDominantLevel;
    double gpuSoftwareGrantedOffPct;
    double gpuGrantDeficitLevel;
    double gpuPowerControllerWeightedIndex;
    std::int32_t gpuPowerControllerDominantIndex;
    double gpuCLTMConstrainedPct;
    std::int32_t gpuCLTMLevel;
    double gpuLostPerformancePct;
    char gpuLostPerformanceReason[kOrdaxIOReportTextCapacity];
    double gpuPowerZonePct;
    char gpuPowerZone[kOrdaxIOReportTextCapacity];
    std::int64_t gpuThrottleCounterTotal;
    std::int64_t gpuThrottleCounterDPE;
    std::int64_t gpuThrottleCounterHWPI;
    std::int64_t gpuThrottleCounterIVDM;
    std::int64_t gpuThrottleCounterMisc;
    double gpuThrottleIVDMMaxPct;
    double gpuThrottleIVDMMinActivePct;
    std::int64_t gpuUVWarnActive;
    std::int64_t gpuUVWarnInstances;
    char rawPowerJSON[kOrdaxIOReportJSONCapacity];
    char rawTemperatureJSON[kOrdaxIOReportJSONCapacity];
    bool valid;
};

// The process-wide layer over the library found by ioReportLibraryPath(). The
// caller holds no lock; calls from several threads are serialised.
ordax_io_return_t ordax_ioreport_initialize();
// Every number zero, both raw texts empty, valid false. The bytes behind a raw
// text's terminating zero are left as they are: every reader stops at it, and
// wiping 64 KB of text buffers made up most of a sample's memory traffic.
void ordax_ioreport_clear_record(ordax_ioreport_record* record);
// Clears the record first, whatever follows (see ordax_ioreport_clear_record); 0
// also for the priming call, which leaves the record cleared with valid false.
ordax_io_return_t ordax_ioreport_sample(ordax_ioreport_record* record);
void ordax_ioreport_shutdown();
const char* ordax_ioreport_sample_raw_power_json(const ordax_ioreport_record* record);
const char* ordax_ioreport_sample_raw_temperature_json(const ordax_ioreport_record* record);

inline constexpr int kOrdaxFreqTableCapacity = 64;

// Reads a voltage-states block (8-byte entries, the first little-endian 32-bit
// number of each a clock in Hz or kHz) into a table of MHz. An empty block
// leaves the table as it was.
void ordax_parse_freq_table(const std::uint8_t* data, std::size_t length,
                            std::uint32_t table[kOrdaxFreqTableCapacity], std::int32_t* count);
// A state's clock brought into MHz against the table maximum, 0 when implausible.
double ordax_normalize_frequency_mhz(double value, double tableMax);
bool ordax_is_inactive_state(const char* name);

namespace ordax {

// The report library the process-wide layer opens: its file name, looked up in the run path of
// the library that holds this layer (the build tree's folder, or the installed library's own).
const char* ioReportLibraryPath();

// The layer itself, for a library at any path, a clock and a registry of the
// caller's choosing (tests); the process-wide functions above use one instance
// over ioReportLibraryPath(), a monotonic clock and the system registry.
//
// The clock tables are read from the registry when the subscription is made. A registry that did
// not answer then (the machine went away in between) is asked again, at most once per
// kRegistryRetryIntervalSeconds, until it answers; one that answered is not scanned again.
class NativeIOReport {
  public:
    static constexpr double kRegistryRetryIntervalSeconds = 2.0;

    struct Environment {
        std::string libraryPath;
        std::shared_ptr<const Clock> clock;  // absolute time; null: monotonic
        RegistryDeviceScan registry;         // null: no registry
    };

    explicit NativeIOReport(Environment environment);
    ~NativeIOReport();
    NativeIOReport(const NativeIOReport&) = delete;
    NativeIOReport& operator=(const NativeIOReport&) = delete;

    ordax_io_return_t initialize();
    ordax_io_return_t sample(ordax_ioreport_record* record);
    void shutdown();

  private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace ordax
