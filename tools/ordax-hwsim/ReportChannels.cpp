/*
 * Turns the load, power and temperature passed at each step into a fixed list of named report
 * channels: energy counters, time spent in performance states, throttle counters and temperatures.
 * The constructor builds the list once and keeps the indices of the channels that need individual
 * handling; accumulate then moves them on by a span of seconds. The catalogue describes the
 * channels and sample reads their present numbers, both in list order, so a reader matches the two
 * by position. Energy, residencies and throttle counts grow from step to step, while temperatures
 * are overwritten.
 */
#include "ReportChannels.hpp"

#include <algorithm>
#include <cmath>

namespace ordax::hwsim {

namespace {

// Residencies count ticks of the 24 MHz reference clock.
constexpr double kTicksPerSecond = 24e6;
// Above these die temperatures the clocks are held down, one step per 2 °C.
constexpr double kCpuThrottleC = 92.0;
constexpr double kGpuThrottleC = 92.0;
constexpr double kCLTMStartC = 95.0;
constexpr double kGpuPowerMaxW = 20.6;

// Infinity and NaN both become 0, so an endless load counts as none rather than as full.
double clamp01(double value) {
    return std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 1.0);
}

double unitsPerJoule(const std::string& unit) {
    if (unit == "mJ") {
        return 1e3;
    }
    if (unit == "nJ") {
        return 1e9;
    }
    return 1e6;  // "uJ" and no unit alike
}

// Names start at 0 for a prefix beginning with V and at 1 for others: 7 with "V" gives V0 to V6, 8
// with "P" gives P1 to P8. The idle state comes first, so the list holds count + 1 names.
std::vector<std::string> numberedStates(const char* idle, const char* prefix, int count) {
    std::vector<std::string> states = {idle};
    for (int i = 0; i < count; ++i) {
        states.push_back(prefix + std::to_string(prefix[0] == 'V' ? i : i + 1));
    }
    return states;
}

// The state index (among `levels` active states) a load asks for, held down
// when the die runs hotter than the throttle point.
int targetLevel(double load, int levels, double tempC, double throttleC) {
    const int wanted = static_cast<int>(std::lround(clamp01(load) * (levels - 1)));
    // Rounding down means the first step is lost a full 2 °C above the throttle point. With 14
    // levels, full load and 97 °C against 92, floor(2.5) holds back 2, so level 13 becomes 11. A
    // lower load that only wants level 7 is unaffected.
    const int held = static_cast<int>(
        std::clamp(std::floor((tempC - throttleC) / 2.0), 0.0, static_cast<double>(levels - 1)));
    return std::max(0, std::min(wanted, levels - 1 - held));
}

// Weights for an idle state followed by `levels` active ones: most of the
// active time at the target level, the rest one level below.
std::vector<double> levelWeights(double active, int levels, int target) {
    // Slot 0 is idle, so level n sits in slot n + 1. Active 0.5 at target 3 gives 0.5 idle, 0.35
    // in slot 4 and 0.15 in slot 3; the weights add up to 1, so a step's whole time is shared out.
    // Level 0 has no level below it and takes all the active time.
    std::vector<double> weights(static_cast<std::size_t>(levels) + 1, 0.0);
    weights[0] = 1.0 - active;
    if (target > 0) {
        weights[static_cast<std::size_t>(target) + 1] = 0.7 * active;
        weights[static_cast<std::size_t>(target)] = 0.3 * active;
    } else {
        weights[1] = active;
    }
    return weights;
}

// An index past the end lands in the last slot. The size must be at least 1, or size - 1 wraps
// around.
std::vector<double> oneHot(std::size_t size, std::size_t index) {
    std::vector<double> weights(size, 0.0);
    weights[std::min(index, size - 1)] = 1.0;
    return weights;
}

}  // namespace

ReportChannels::ReportChannels() {
    struct Rail {
        const char* name;
        const char* unit;
        double (*watts)(const ReportInputs&);
    };
    // Energy channels in every unit the readers must handle.
    const Rail rails[] = {
        {"ECPU CPU Energy", "mJ", [](const ReportInputs& in) { return 0.25 * in.cpuPowerW; }},
        {"PCPU CPU Energy", "mJ", [](const ReportInputs& in) { return 0.75 * in.cpuPowerW; }},
        {"GPU Energy", "nJ", [](const ReportInputs& in) { return 0.9 * in.gpuPowerW; }},
        {"GPU SRAM", "uJ", [](const ReportInputs& in) { return 0.1 * in.gpuPowerW; }},
        {"ANE0", "mJ", [](const ReportInputs&) { return 0.0; }},
        {"DRAM0", "",
         [](const ReportInputs& in) { return 0.35 + 0.9 * std::max(in.cpuLoad, in.gpuLoad); }},
        {"AVE", "mJ", [](const ReportInputs&) { return 0.0; }},
        {"ISP", "mJ", [](const ReportInputs&) { return 0.02; }},
        {"DISP", "mJ", [](const ReportInputs&) { return 0.9; }},
        {"apcie0", "uJ", [](const ReportInputs&) { return 0.05; }},
    };
    for (const Rail& rail : rails) {
        // The reference is taken after add returns and used only until the next add, which may
        // move the vector's elements.
        Channel& channel = channels_[add("Energy Model", "", rail.name)];
        channel.unit = rail.unit;
        channel.watts = rail.watts;
        channel.unitsPerJoule = unitsPerJoule(rail.unit);
    }

    const std::string complex = "CPU Complex Performance States";
    // The level counts here (7, 14 and 8) must match those accumulate passes to levelWeights,
    // because spread silently drops whatever does not fit.
    ecpu_ = add("CPU Stats", complex, "ECPU", numberedStates("IDLE", "V", 7));
    pcpu_ = add("CPU Stats", complex, "PCPU", numberedStates("IDLE", "V", 14));

    gpuph_ = add("GPU Stats", "GPU Performance States", "GPUPH", numberedStates("OFF", "P", 8));
    gpuSoftware_ = add("GPU Stats", "GPU Software Performance States", "GPU_SW",
                       numberedStates("SW_OFF", "SW_P", 8));
    gpuBoost_ = add("GPU Stats", "GPU Boost Controller Performance States", "BSTGPUPH",
                    numberedStates("OFF", "P", 8));
    ppm_ = add("GPU Stats", "PPM Target as % of Max GPU Power", "GPU_PPM",
               {"0-25%", "25-50%", "50-75%", "75-100%"});
    powerController_ =
        add("GPU Stats", "GPU Power Controller States", "PWRCTRL", {"IDLE", "S1", "S2", "S3"});
    cltm_ = add("GPU Stats", "CLTM-induced GPU Performance States", "GPU_CLTM",
                {"NO_CLTM", "P1", "P2", "P3"});
    lostPerformance_ = add("GPU Stats", "PMU Loop Lost Performance Reason Code States", "PMU_RC",
                           {"NONE", "THERMAL", "POWER"});
    powerZone_ = add("GPU Stats", "GPU Discrete Power Zone Residency", "PZRSDNCY",
                     {"NO_ZONE", "ZONE1", "ZONE2"});
    const std::string counters = "GPU Throttler Counters";
    throttleTotal_ = add("GPU Stats", counters, "GPU Throttle Counter Total");
    // The indices of these three are not kept, so accumulate leaves them alone; the same goes for
    // the two UV Warn channels.
    for (const char* name :
         {"GPU Throttle Counter DPE", "GPU Throttle Counter HWPI", "GPU Throttle Counter IVDM"}) {
        add("GPU Stats", counters, name);
    }
    throttleMisc_ = add("GPU Stats", counters, "GPU Throttle Counter Misc");
    add("GPU Stats", "UV Warn State", "UVWarn Active");
    add("GPU Stats", "UV Warn State", "UVWarn Instances");

    // Die temperatures as sums of 1/64 °C readings and their counts over the
    // last second; single sensors as whole degrees.
    cpuDieSum_ = add("Thermal Stats", "Die Temperatures", "CPU Die Temp_sum");
    // Each count must be added right after its sum: accumulate reaches it as the sum's index + 1.
    add("Thermal Stats", "Die Temperatures", "CPU Die Temp_sum_count");
    gpuDieSum_ = add("Thermal Stats", "Die Temperatures", "GPU Die Temp_sum");
    add("Thermal Stats", "Die Temperatures", "GPU Die Temp_sum_count");
    socTemp_ = add("Temperature", "", "SOC Temp");
    aneTemp_ = add("Temperature", "", "ANE Temp");
}

std::size_t ReportChannels::add(std::string group, std::string subgroup, std::string name,
                                std::vector<std::string> states) {
    Channel channel;
    channel.group = std::move(group);
    channel.subgroup = std::move(subgroup);
    channel.name = std::move(name);
    // Sized before the names are moved out of states, which keeps one residency per state name.
    channel.residencies.assign(states.size(), 0.0);
    channel.states = std::move(states);
    channels_.push_back(std::move(channel));
    // Indices stay good as the vector grows, where pointers to its elements would not.
    return channels_.size() - 1;
}

void ReportChannels::spread(std::size_t channel, double seconds,
                            const std::vector<double>& weights) {
    auto& residencies = channels_[channel].residencies;
    for (std::size_t i = 0; i < residencies.size() && i < weights.size(); ++i) {
        // A weight of 0.5 over 0.1 s adds 1.2 million ticks. Negative weights add nothing, so
        // residencies do not run backwards.
        residencies[i] += std::max(0.0, weights[i]) * seconds * kTicksPerSecond;
    }
}

void ReportChannels::accumulate(double seconds, const ReportInputs& in) {
    // A negative or non-finite span counts as zero: counters stand still, but the temperatures
    // below are still refreshed.
    seconds = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
    for (Channel& channel : channels_) {
        if (channel.watts != nullptr) {
            // Watts times seconds are joules, then scaled to the channel's unit: 20 W of GPU power
            // over 0.1 s adds 1.8 J, or 1.8e9 nJ, to "GPU Energy". Channels without a watts
            // function are skipped.
            channel.value += channel.watts(in) * seconds * channel.unitsPerJoule;
        }
    }

    const double eActive = clamp01(0.15 + 0.6 * in.cpuLoad);
    spread(ecpu_, seconds,
           levelWeights(eActive, 7, targetLevel(in.cpuLoad, 7, in.cpuTempC, kCpuThrottleC)));
    const double pActive = clamp01(0.02 + 0.98 * in.cpuLoad);
    spread(pcpu_, seconds,
           levelWeights(pActive, 14, targetLevel(in.cpuLoad, 14, in.cpuTempC, kCpuThrottleC)));

    const double gpuActive = clamp01(0.02 + 0.98 * in.gpuLoad);
    const int granted = targetLevel(in.gpuLoad, 8, in.gpuTempC, kGpuThrottleC);
    // Passing 0 °C switches the heat limit off, which gives the level the load alone asks for. At
    // full load and 96 °C, granted is 5 and requested 7; that gap drives the throttle counters
    // below.
    const int requested = targetLevel(in.gpuLoad, 8, 0.0, kGpuThrottleC);
    spread(gpuph_, seconds, levelWeights(gpuActive, 8, granted));
    spread(gpuSoftware_, seconds, levelWeights(gpuActive, 8, granted));
    spread(gpuBoost_, seconds, levelWeights(gpuActive, 8, requested));
    const double powerShare = clamp01(in.gpuPowerW / kGpuPowerMaxW);
    // The cap at 3 keeps full power in the last quarter, since 1.0 * 4 would be slot 4. 10.3 W is
    // half of the maximum and falls in "50-75%".
    spread(ppm_, seconds, oneHot(4, static_cast<std::size_t>(std::min(3.0, powerShare * 4))));
    std::vector<double> controller = {1.0 - gpuActive, 0, 0, 0};
    // Active time goes to a single state by load: 0 picks S1, 0.5 picks S2 and 1 picks S3.
    controller[1 + static_cast<std::size_t>(std::lround(clamp01(in.gpuLoad) * 2))] = gpuActive;
    spread(powerController_, seconds, controller);

    const bool hot = in.gpuTempC >= kCLTMStartC;
    const double cltmLevel = std::clamp(std::floor((in.gpuTempC - kCLTMStartC) / 3.0), 0.0, 2.0);
    // One state per 3 °C from the start point: 95 °C gives P1, 98 gives P2, 101 and above P3.
    spread(cltm_, seconds, oneHot(4, hot ? 1 + static_cast<std::size_t>(cltmLevel) : 0));
    // Heat is tested first, so from 95 °C up the reason is THERMAL even when granted is also below
    // requested.
    spread(lostPerformance_, seconds, oneHot(3, hot ? 1 : granted < requested ? 2 : 0));
    spread(powerZone_, seconds, oneHot(3, in.gpuPowerW > 18 ? 2 : in.gpuPowerW > 12 ? 1 : 0));
    if (granted < requested) {
        channels_[throttleTotal_].value += 100 * seconds;
        channels_[throttleMisc_].value += 100 * seconds;
    }

    windowSeconds_ += seconds;
    if (seconds > 0) {
        // Each step with time in it counts as one reading, whatever its length. Ten readings at 50
        // °C give a sum of 32000 and a count of 10, and 32000 / 10 / 64 is 50 again.
        cpuWindowSum_ += in.cpuTempC * 64;
        gpuWindowSum_ += in.gpuTempC * 64;
        windowCount_ += 1;
    }
    // The pairs show the last full second; until one has passed, the time so far.
    const bool windowDone = windowSeconds_ >= 1.0;
    if (windowDone || !windowPublished_) {
        channels_[cpuDieSum_].value = cpuWindowSum_;
        channels_[cpuDieSum_ + 1].value = windowCount_;
        channels_[gpuDieSum_].value = gpuWindowSum_;
        channels_[gpuDieSum_ + 1].value = windowCount_;
    }
    // The reset has to follow the copy above. From the first full window on, the published pairs
    // hold still until the next window is complete.
    if (windowDone) {
        windowPublished_ = true;
        windowSeconds_ = cpuWindowSum_ = gpuWindowSum_ = windowCount_ = 0;
    }
    channels_[socTemp_].value = std::round((in.cpuTempC + in.gpuTempC) / 2);
    channels_[aneTemp_].value = std::round(in.cpuTempC - 3);
}

// Subgroup, unit and states are left out when empty, so a reader must treat those keys as
// optional.
platform::HwsimMessage ReportChannels::catalogue() const {
    platform::HwsimMessage list = platform::HwsimMessage::array();
    for (const Channel& channel : channels_) {
        platform::HwsimMessage entry = {{"group", channel.group}, {"name", channel.name}};
        if (!channel.subgroup.empty()) {
            entry["subgroup"] = channel.subgroup;
        }
        if (!channel.unit.empty()) {
            entry["unit"] = channel.unit;
        }
        if (!channel.states.empty()) {
            entry["states"] = channel.states;
        }
        list.push_back(std::move(entry));
    }
    return {{"channels", std::move(list)}};
}

platform::HwsimMessage ReportChannels::sample() const {
    platform::HwsimMessage values = platform::HwsimMessage::array();
    platform::HwsimMessage residencies = platform::HwsimMessage::array();
    for (const Channel& channel : channels_) {
        // Only the reported number is rounded down; the channel keeps its fraction, so small steps
        // are not lost between samples.
        values.push_back(static_cast<std::int64_t>(std::floor(channel.value)));
        platform::HwsimMessage states = platform::HwsimMessage::array();
        for (double residency : channel.residencies) {
            states.push_back(static_cast<std::int64_t>(std::floor(residency)));
        }
        // A channel without states still adds an empty array, which keeps both lists in step with
        // the catalogue.
        residencies.push_back(std::move(states));
    }
    return {{"values", std::move(values)}, {"residencies", std::move(residencies)}};
}

}  // namespace ordax::hwsim
