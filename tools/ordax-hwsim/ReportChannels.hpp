#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hwsim/Hwsim.hpp"

namespace ordax::hwsim {

// What the performance-report channels follow at one moment of the model.
struct ReportInputs {
    double cpuLoad = 0;  // 0..1
    double gpuLoad = 0;  // 0..1
    double cpuPowerW = 0;
    double gpuPowerW = 0;
    double cpuTempC = 0;
    double gpuTempC = 0;
};

// The machine's performance-report channels: energy counters in several units,
// CPU cluster and GPU state residencies, GPU controller states, throttle
// counters and temperatures. Counters only grow, with simulated time, so a
// reader takes deltas between two samples as it would on the real machine.
class ReportChannels {
  public:
    ReportChannels();

    // Moves every counter on by one model step.
    void accumulate(double seconds, const ReportInputs& inputs);

    // {channels: [{group, subgroup?, name, unit?, states?}]} in a fixed order.
    platform::HwsimMessage catalogue() const;
    // {values: [...], residencies: [[...]]}: absolute counters in catalogue order.
    platform::HwsimMessage sample() const;

  private:
    struct Channel {
        std::string group;
        std::string subgroup;  // empty: none
        std::string name;
        std::string unit;  // empty: none
        std::vector<std::string> states;
        // Energy channels: the rail's watts now, and how many units make a joule.
        double (*watts)(const ReportInputs&) = nullptr;
        double unitsPerJoule = 0;
        double value = 0;
        std::vector<double> residencies;
    };

    std::size_t add(std::string group, std::string subgroup, std::string name,
                    std::vector<std::string> states = {});
    // Spreads seconds of residency over a channel's states by weight.
    void spread(std::size_t channel, double seconds, const std::vector<double>& weights);

    std::vector<Channel> channels_;
    std::size_t ecpu_ = 0, pcpu_ = 0, gpuph_ = 0, gpuSoftware_ = 0, gpuBoost_ = 0, ppm_ = 0,
                powerController_ = 0, cltm_ = 0, lostPerformance_ = 0, powerZone_ = 0;
    std::size_t throttleTotal_ = 0, throttleMisc_ = 0;
    std::size_t cpuDieSum_ = 0, gpuDieSum_ = 0, socTemp_ = 0, aneTemp_ = 0;
    bool windowPublished_ = false;
    double windowSeconds_ = 0;
    double cpuWindowSum_ = 0, gpuWindowSum_ = 0, windowCount_ = 0;
};

}  // namespace ordax::hwsim
