/*
 * Turns the difference between two successive report samples into power, utilisation and clock
 * figures in a caller's record. The free initialize, sample and shutdown functions forward to one
 * process-wide NativeIOReport, whose State keeps the subscription, the previous sample and the
 * clock tables behind one mutex. Sampling subscribes on demand, stores the first sample as a
 * baseline, and on later calls hands each channel of the delta to the reducer for its group;
 * temperatures come from the current sample itself. Clock tables parsed from registry properties
 * give the state residencies their MHz. Shutdown drops subscription and baseline, so the next
 * sample starts over.
 */
#include "telemetry_bridge/NativeIOReport.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/iokit/IOKit.hpp"
#include "telemetry_bridge/IOReportLibrary.hpp"
#include "telemetry_bridge/IOReportStateProbes.hpp"

using ordax::IOReportLibrary;
using ordax::ordax_copy_text;

namespace {

// Words at or below this are not taken for clocks in Hz: a table in kHz, with a top of say
// 3200000, stays far under it and is passed over by lowestTopHzBlock.
constexpr std::uint32_t kHzCandidateFloor = 100000000;

// Built byte by byte, so neither the host's byte order nor the alignment of the data matters. The
// bytes 00 46 C3 23 give 0x23C34600, which is 600000000. The casts come before the shifts because
// a top byte of 0x80 or more would not fit a signed int once shifted by 24.
std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Clocks of one unit in MHz, in the order the registry block lists them; only the first count
// entries mean anything. A count of 0 marks a table still to be found, which is what
// fillClockTables tests.
struct FreqTable {
    std::uint32_t mhz[kOrdaxFreqTableCapacity] = {};
    std::int32_t count = 0;

    // Looks at every entry rather than the last, so the block need not be sorted. An empty table
    // gives 0, which ordax_normalize_frequency_mhz takes as "no known maximum".
    double maximum() const {
        std::uint32_t top = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            top = mhz[i] > top ? mhz[i] : top;
        }
        return top;
    }
    // 0 beyond the table.
    std::uint32_t at(std::int64_t index) const {
        return index >= 0 && index < count ? mhz[index] : 0;
    }
    // A property that was not found arrives as null and leaves the table as it was, so lookups can
    // be tried one after another without testing each result.
    void parse(const std::vector<std::uint8_t>* data) {
        if (data != nullptr) {
            ordax_parse_freq_table(data->data(), data->size(), mhz, &count);
        }
    }
};

// The result points into the list and is good only as long as the list lives and is not changed.
// The first property of that name wins.
const std::vector<std::uint8_t>* findProperty(const std::vector<ordax::RegistryDataProperty>& list,
                                              const char* name) {
    for (const auto& property : list) {
        if (property.name == name) {
            return &property.data;
        }
    }
    return nullptr;
}

// Among the voltage-states blocks in Hz, the one whose top clock is lowest.
const std::vector<std::uint8_t>* lowestTopHzBlock(
    const std::vector<ordax::RegistryDataProperty>& list) {
    const std::vector<std::uint8_t>* chosen = nullptr;
    std::uint32_t chosenTop = 0;
    for (const auto& property : list) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. Blocks
        // under 8 bytes hold no complete entry.
        if (property.name.rfind("voltage-states", 0) != 0 || property.data.size() < 8) {
            continue;
        }
        std::uint32_t top = 0;
        for (std::size_t offset = 0; offset + 8 <= property.data.size(); offset += 8) {
            const std::uint32_t value = littleEndian32(property.data.data() + offset);
            if (value > kHzCandidateFloor && value > top) {
                top = value;
            }
        }
        // Of two blocks topping out at 1398000000 and 3204000000 the first is chosen. A block
        // without a word above the floor has top 0 and never competes, and on a tie the earlier
        // block stays.
        if (top > 0 && (chosen == nullptr || top < chosenTop)) {
            chosen = &property.data;
            chosenTop = top;
        }
    }
    return chosen;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// A clock written into a state name, such as "1.2 GHz", in MHz; 0 when unreadable.
double clockFromStateName(const char* name) {
    const char* start = name;
    // Skips leading text up to the first digit or decimal point, so a prefix before the number
    // does no harm.
    while (*start != '\0' && !(*start >= '0' && *start <= '9') && *start != '.') {
        ++start;
    }
    if (*start == '\0') {
        return 0;
    }
    // Not strtod: its decimal separator follows the process locale, which a
    // desktop program takes from the user, and "1.2 GHz" must read the same
    // everywhere.
    double number = 0;
    const auto parsed = std::from_chars(start, start + std::strlen(start), number);
    if (parsed.ec != std::errc() || !std::isfinite(number) || number <= 0) {
        return 0;
    }
    const char* end = parsed.ptr;
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    // Seven letters at most are copied into eight zeroed bytes, so the unit stays terminated.
    // Lowering the case lets "GHz", "GHZ" and "ghz" match alike; "1.2 GHz" ends as 1.2 * 1000 =
    // 1200.
    char unit[8] = {};
    std::size_t length = 0;
    while (length < 7 && ((*end >= 'a' && *end <= 'z') || (*end >= 'A' && *end <= 'Z'))) {
        unit[length++] = static_cast<char>(*end >= 'A' && *end <= 'Z' ? *end - 'A' + 'a' : *end);
        ++end;
    }
    if (std::strcmp(unit, "ghz") == 0) {
        return number * 1000;
    }
    if (std::strcmp(unit, "mhz") == 0) {
        return number;
    }
    if (std::strcmp(unit, "khz") == 0) {
        return number / 1000;
    }
    if (std::strcmp(unit, "hz") == 0) {
        return number / 1000000;
    }
    return 0;
}

// "V" followed by a non-negative integer: the clock table index it names; -1 otherwise.
std::int64_t voltageStateIndex(const char* name) {
    if (name[0] != 'V' || !(name[1] >= '0' && name[1] <= '9')) {
        return -1;
    }
    std::int64_t index = 0;
    // Reading stops at the first non-digit, so "V12" gives 12 and "V3P1" gives 3. Giving up once
    // the value passes the table capacity also keeps a long run of digits from overflowing; the
    // capacity itself gets through, but FreqTable::at answers 0 for it.
    for (const char* c = name + 1; *c >= '0' && *c <= '9'; ++c) {
        index = index * 10 + (*c - '0');
        if (index > kOrdaxFreqTableCapacity) {
            return -1;
        }
    }
    return index;
}

// What the CPU channels of one cluster add up to.
struct ClusterSums {
    double total = 0;
    double active = 0;
    double weighted = 0;
    double maximum = 0;
};

}  // namespace

// Reads 8-byte entries and uses the first 32-bit word of each; a shorter tail is ignored. Null or
// empty data leaves table and count untouched, whereas data holding only zero words sets the count
// to 0.
void ordax_parse_freq_table(const std::uint8_t* data, std::size_t length,
                            std::uint32_t table[kOrdaxFreqTableCapacity], std::int32_t* count) {
    if (data == nullptr || length == 0) {
        return;
    }
    // The words are collected first because the unit is judged from the largest of them, which is
    // known only after the whole block has been read.
    std::uint32_t taken[kOrdaxFreqTableCapacity];
    int takenCount = 0;
    std::uint32_t largest = 0;
    for (std::size_t offset = 0; offset + 8 <= length && takenCount < kOrdaxFreqTableCapacity;
         offset += 8) {
        const std::uint32_t value = littleEndian32(data + offset);
        if (value != 0) {
            taken[takenCount++] = value;
            largest = value > largest ? value : largest;
        }
    }
    *count = 0;
    if (takenCount == 0) {
        return;
    }
    // The largest word decides the unit for the whole table. A top of 3200000 lies between 1000000
    // and 100000000, counts as kHz and gives 3200; a top of 1398000000 counts as Hz and gives
    // 1398.
    const std::uint32_t divisor = largest >= 1000000 && largest < 100000000 ? 1000 : 1000000;
    for (int i = 0; i < takenCount; ++i) {
        // A word smaller than the divisor would become 0 MHz, which the lookups use to mean "no
        // entry". Dropping it moves the later entries down one index.
        if (taken[i] >= divisor) {
            table[(*count)++] = taken[i] / divisor;
        }
    }
}

// Brings a clock that is too large by powers of ten back into range, or gives 0 when that fails.
// With tableMax 1400 the limit is 1890, so 13980 becomes 1398. With no table the limit is 6000, so
// 24000 becomes 2400.
double ordax_normalize_frequency_mhz(double value, double tableMax) {
    if (!std::isfinite(value) || value <= 0) {
        return 0;
    }
    const double limit = tableMax > 0 ? 1.35 * tableMax : 6000;
    // Values up to 1000 are not divided further. With tableMax 400, a value of 700 is over the
    // limit of 540 but stays 700, and the check below turns it into 0 because it exceeds 600.
    while (value > limit && value > 1000) {
        value /= 10;
    }
    if ((tableMax > 0 && value > 1.5 * tableMax) || value > 6000) {
        return 0;
    }
    return value;
}

// Exact, case-sensitive names. The reducers count such states in the total time but not in the
// active time, so this test decides what utilisation means.
bool ordax_is_inactive_state(const char* name) {
    return std::strcmp(name, "OFF") == 0 || std::strcmp(name, "IDLE") == 0 ||
           std::strcmp(name, "DOWN") == 0;
}

namespace ordax {

// Holds everything behind the public class. The mutex is not recursive: public methods take it
// once and then call only private ones, which expect it to be held and must not lock again.
class NativeIOReport::State {
  public:
    explicit State(Environment environment) : environment_(std::move(environment)) {
        // A caller may leave the clock out; secondsNow uses it without a test, so it has to be
        // filled in here.
        if (!environment_.clock) {
            environment_.clock = std::make_shared<ordax::SystemClock>();
        }
    }

    ~State() {
        std::lock_guard lock(mutex_);
        resetLocked();
    }

    ordax_io_return_t initialize() {
        std::lock_guard lock(mutex_);
        return initializeLocked();
    }

    ordax_io_return_t sample(ordax_ioreport_record* record);

    void shutdown() {
        std::lock_guard lock(mutex_);
        resetLocked();
    }

  private:
    ordax_io_return_t initializeLocked();
    // Releases the sample, the channels and the subscription and nulls each pointer, so running it
    // twice, as shutdown followed by the destructor does, releases nothing a second time. The
    // library and the clock tables stay and are used again by the next initialisation.
    void resetLocked() {
        OrdaxRelease(lastSample_);
        lastSample_ = nullptr;
        lastTime_ = 0;
        OrdaxRelease(channels_);
        channels_ = nullptr;
        OrdaxRelease(subscription_);
        subscription_ = nullptr;
    }
    OrdaxDictionaryRef copyGroup(const char* name) const;
    void fillClockTables(double now);
    void fillGpuTable(const std::vector<RegistryDevice>& devices);
    void fillCpuTables(const std::vector<RegistryDevice>& devices);
    // A monotonic clock, so that setting the system time cannot stretch or shrink the interval the
    // power figures are divided by.
    double secondsNow() const {
        return environment_.clock->monotonicNow().time_since_epoch().count();
    }

    void reduceEnergy(OrdaxChannelRef channel, const char* name, double seconds,
                      ordax_ioreport_record* record, ordax_json_map_writer* power);
    void reduceGpuClock(OrdaxChannelRef channel, ordax_ioreport_record* record) const;
    void reduceCpuChannel(OrdaxChannelRef channel, const char* name, ClusterSums& efficiency,
                          ClusterSums& performance) const;

    Environment environment_;
    std::mutex mutex_;
    // Set before the first attempt to open the library and never cleared: a failed attempt is not
    // repeated, and later calls get kIOReturnUnsupported at once.
    bool loadAttempted_ = false;
    std::optional<IOReportLibrary> library_;
    OrdaxDictionaryRef channels_ = nullptr;
    OrdaxSubscriptionRef subscription_ = nullptr;
    // The baseline for the next delta, owned here. It is replaced together with lastTime_, since
    // the two describe the same moment.
    OrdaxDictionaryRef lastSample_ = nullptr;
    double lastTime_ = 0;
    FreqTable gpuTable_;
    FreqTable efficiencyTable_;
    FreqTable performanceTable_;
    // Whether the last look at the registry got an answer, and when it was made (seconds).
    bool registryAnswered_ = false;
    double lastRegistryScan_ = 0;
    // Scratch space for ordax_write_temperature_text, used under the mutex. The keys alone take
    // 128 * 160 = 20480 bytes, too much to put on a sampling thread's stack without need.
    ordax_temperature_accumulator accumulators_[kOrdaxTemperatureAccumulatorCapacity] = {};
};

// The caller owns the result and must release it. A group without channels is released here and
// reported as null, so callers have a single case to test.
OrdaxDictionaryRef NativeIOReport::State::copyGroup(const char* name) const {
    OrdaxStringRef group = OrdaxStringCreate(name);
    OrdaxDictionaryRef channels = library_->copyChannelsInGroup(group, nullptr, 0, 0, 0);
    OrdaxRelease(group);
    if (channels != nullptr &&
        OrdaxArrayGetCount(OrdaxDictionaryGetValue(channels, "IOReportChannels")) == 0) {
        OrdaxRelease(channels);
        return nullptr;
    }
    return channels;
}

// Does its work once and returns early while both subscription and channels exist, which lets
// sample call it every time. After a shutdown or a failure it runs again.
ordax_io_return_t NativeIOReport::State::initializeLocked() {
    if (subscription_ != nullptr && channels_ != nullptr) {
        return platform::kIOReturnSuccess;
    }
    if (!loadAttempted_) {
        loadAttempted_ = true;
        library_ = IOReportLibrary::open(environment_.libraryPath);
    }
    if (!library_) {
        return platform::kIOReturnUnsupported;
    }
    // The one group that has to be present, and the dictionary the others are merged into. The
    // remaining groups are optional, and a missing one only leaves its figures at their cleared
    // values.
    OrdaxDictionaryRef merged = copyGroup("Energy Model");
    if (merged == nullptr) {
        return platform::kIOReturnNoResources;
    }
    for (const char* group : {"GPU Stats", "CPU Stats", "Thermal Stats", "Temperature"}) {
        if (OrdaxDictionaryRef more = copyGroup(group)) {
            library_->mergeChannels(merged, more, nullptr);
            OrdaxRelease(more);
        }
    }
    // The subscription and every later sample use this mutable copy; the merged dictionary has
    // done its work and is released.
    channels_ = OrdaxDictionaryCreateMutableCopy(OrdaxDictionaryGetCount(merged), merged);
    OrdaxRelease(merged);
    if (channels_ == nullptr) {
        return platform::kIOReturnNoMemory;
    }
    OrdaxDictionaryRef subscribed = nullptr;
    subscription_ = library_->createSubscription(nullptr, channels_, &subscribed, 0, nullptr);
    OrdaxRelease(subscribed);
    if (subscription_ == nullptr) {
        // Also releases the channels just created, so the next call starts from nothing instead of
        // overwriting a reference it still owns.
        resetLocked();
        return platform::kIOReturnError;
    }
    fillClockTables(secondsNow());
    return platform::kIOReturnSuccess;
}

// Looks at the registry only for tables that are still empty. registryAnswered_ tells "no answer",
// which sample retries after an interval, from "answered, but without these tables", which it does
// not retry. Without a registry function nothing is looked up and clocks have to come from the
// state names.
void NativeIOReport::State::fillClockTables(double now) {
    const bool needGpu = gpuTable_.count == 0;
    const bool needCpu = efficiencyTable_.count == 0 || performanceTable_.count == 0;
    if (!needGpu && !needCpu) {
        registryAnswered_ = true;
        return;
    }
    if (!environment_.registry) {
        return;
    }
    // Noted before the scan, so that a scan without an answer also waits out the full interval.
    lastRegistryScan_ = now;
    const std::optional<std::vector<RegistryDevice>> devices = environment_.registry();
    registryAnswered_ = devices.has_value();
    if (!devices) {
        return;
    }
    if (needGpu) {
        fillGpuTable(*devices);
    }
    if (efficiencyTable_.count == 0 || performanceTable_.count == 0) {
        fillCpuTables(*devices);
    }
}

void NativeIOReport::State::fillGpuTable(const std::vector<RegistryDevice>& devices) {
    for (const RegistryDevice& device : devices) {
        if (gpuTable_.count > 0) {
            return;
        }
        // Name and properties are both optional in a registry entry, so they are tested before
        // use; && and || stop early and keep an empty name from being read.
        if (!device.name || (*device.name != "pmgr" && *device.name != "clpc") ||
            !device.properties) {
            continue;
        }
        const auto& properties = *device.properties;
        // From most to least specific: the two named blocks first, then the block with the lowest
        // top clock. If none yields an entry, the count stays 0 and the next device is tried.
        const std::vector<std::uint8_t>* block = findProperty(properties, "voltage-states9-sram");
        if (block == nullptr) {
            block = findProperty(properties, "voltage-states9");
        }
        if (block == nullptr) {
            block = lowestTopHzBlock(properties);
        }
        gpuTable_.parse(block);
    }
}

void NativeIOReport::State::fillCpuTables(const std::vector<RegistryDevice>& devices) {
    for (const RegistryDevice& device : devices) {
        if (efficiencyTable_.count > 0 && performanceTable_.count > 0) {
            return;
        }
        if (!device.name || *device.name != "pmgr" || !device.properties) {
            continue;
        }
        const auto& properties = *device.properties;
        efficiencyTable_.parse(findProperty(properties, "voltage-states1-sram"));
        performanceTable_.parse(findProperty(properties, "voltage-states5-sram"));
        // The more general name is tried only while the specific one has given nothing, so it
        // cannot replace a table already read.
        if (performanceTable_.count == 0) {
            performanceTable_.parse(findProperty(properties, "voltage-states-sram"));
        }
    }
}

// Turns the energy of one interval into average watts. Each channel is offered to the raw power
// text, and those with a known name are also added to a field of the record.
void NativeIOReport::State::reduceEnergy(OrdaxChannelRef channel, const char* name, double seconds,
                                         ordax_ioreport_record* record,
                                         ordax_json_map_writer* power) {
    char unit[24];
    ordax_copy_text(library_->channelGetUnitLabel(channel), unit, sizeof unit);
    const auto value = static_cast<double>(library_->simpleGetIntegerValue(channel, 0));
    // Microjoules unless the label says otherwise. 2500 mJ over 0.5 s is 2500 / 0.5 / 1000 = 5 W.
    double divisor = 1000000;
    if (std::strcmp(unit, "mJ") == 0) {
        divisor = 1000;
    } else if (std::strcmp(unit, "nJ") == 0) {
        divisor = 1000000000;
    }
    const double watts = value / seconds / divisor;

    char key[kOrdaxMetricKeyCapacity];
    ordax_make_metric_key("Energy Model", nullptr, name, key);
    ordax_json_map_writer_append_double(power, key, watts);

    // The first match takes the channel, so it is added to one field at most. The fields are
    // summed with +=, because several channels can match one test, and this relies on the record
    // having been cleared first. Exact comparison keeps "DISP" and "DISPEXT" apart.
    if (contains(name, "CPU Energy")) {
        record->cpuPowerW += watts;
    } else if (std::strcmp(name, "GPU Energy") == 0) {
        record->gpuPowerW += watts;
    } else if (std::strcmp(name, "GPU SRAM") == 0) {
        record->gpuSramPowerW += watts;
    } else if (startsWith(name, "ANE")) {
        record->anePowerW += watts;
    } else if (std::strcmp(name, "AVE") == 0) {
        record->avePowerW += watts;
    } else if (std::strcmp(name, "ISP") == 0) {
        record->ispPowerW += watts;
    } else if (std::strcmp(name, "DISP") == 0) {
        record->displayPowerW += watts;
    } else if (std::strcmp(name, "DISPEXT") == 0) {
        record->displayExtPowerW += watts;
    } else if (startsWith(name, "DRAM")) {
        record->dramPowerW += watts;
    } else if (contains(name, "PCIe") || startsWith(name, "apcie")) {
        record->pciePowerW += watts;
    }
}

// With a table of 400 and 800 MHz and residencies OFF 600, then 300 and 100, the total is 1000 and
// the active time 400: utilisation is 40 percent and the clock (400 * 300 + 800 * 100) / 400 = 500
// MHz.
void NativeIOReport::State::reduceGpuClock(OrdaxChannelRef channel,
                                           ordax_ioreport_record* record) const {
    const double tableMax = gpuTable_.maximum();
    if (tableMax > 0) {
        record->gpuMaxFreqMHz = tableMax;
    }
    double total = 0;
    double active = 0;
    double weighted = 0;
    // Counts non-idle states only, so the first of them reads table entry 0 wherever the idle
    // states stand. It moves on even when a state has no residency, which keeps states and entries
    // in step.
    std::int64_t activePosition = 0;
    char name[64];
    const std::int32_t count = library_->stateGetCount(channel);
    for (std::int32_t index = 0; index < count; ++index) {
        const auto r = static_cast<double>(library_->stateGetResidency(channel, index));
        ordax_copy_text(library_->stateGetNameForIndex(channel, index), name, sizeof name);
        total += r;
        if (ordax_is_inactive_state(name)) {
            continue;
        }
        const double clock =
            ordax_normalize_frequency_mhz(gpuTable_.at(activePosition++), tableMax);
        active += r;
        if (clock > 0) {
            weighted += clock * r;
        }
    }
    if (total > 0) {
        record->gpuUtilPct = active * 100 / total;
    }
    // Without a table every clock would be 0, so the field is left alone rather than set to a
    // computed 0.
    if (active >= 1 && gpuTable_.count > 0) {
        record->gpuFreqMHz = weighted / active;
    }
}

// Adds one CPU channel to the sums of its cluster, chosen by name; a channel matching neither
// cluster is left out. Nothing is written to the record here, because the percentages need the
// sums of all channels.
void NativeIOReport::State::reduceCpuChannel(OrdaxChannelRef channel, const char* name,
                                             ClusterSums& efficiencySums,
                                             ClusterSums& performanceSums) const {
    const bool efficiency = contains(name, "ECPU") || contains(name, "CPU0");
    const bool performance = contains(name, "PCPU") || contains(name, "CPU1");
    if (!efficiency && !performance) {
        return;
    }
    const FreqTable& own = efficiency ? efficiencyTable_ : performanceTable_;
    const double tableMax = own.maximum();
    // The maximum is noted before any residency is read, so a cluster that was idle throughout
    // still reports its top clock.
    if (efficiency && tableMax > efficiencySums.maximum) {
        efficiencySums.maximum = tableMax;
    } else if (performance && tableMax > performanceSums.maximum) {
        performanceSums.maximum = tableMax;
    }
    // The table a state index is read from: the channel's own cluster first.
    auto tableEntry = [&](std::int64_t index) -> std::uint32_t {
        if (efficiency && index < efficiencyTable_.count) {
            return efficiencyTable_.at(index);
        }
        if (performance && index < performanceTable_.count) {
            return performanceTable_.at(index);
        }
        return 0;
    };
    double total = 0;
    double active = 0;
    double weighted = 0;
    std::int64_t activePosition = 0;
    char stateName[64];
    const std::int32_t count = library_->stateGetCount(channel);
    for (std::int32_t index = 0; index < count; ++index) {
        const std::int64_t residency = library_->stateGetResidency(channel, index);
        if (residency < 1) {
            continue;
        }
        const auto r = static_cast<double>(residency);
        ordax_copy_text(library_->stateGetNameForIndex(channel, index), stateName,
                        sizeof stateName);
        total += r;
        if (ordax_is_inactive_state(stateName)) {
            continue;
        }
        double clock = 0;
        // The clock comes from the first source that has one: the index in a name such as "V3",
        // then the table entry at the running position, and last a clock spelled out in the name.
        const std::int64_t named = voltageStateIndex(stateName);
        if (named >= 0) {
            clock = tableEntry(named);
        }
        if (clock <= 0) {
            clock = tableEntry(activePosition);
        }
        if (clock <= 0) {
            clock = clockFromStateName(stateName);
        }
        const double normalised = ordax_normalize_frequency_mhz(clock, tableMax);
        active += r;
        if (normalised > 0) {
            weighted += normalised * r;
        }
        ++activePosition;
    }
    if (total > 0) {
        ClusterSums& sums = efficiency ? efficiencySums : performanceSums;
        sums.total += total;
        sums.active += active;
        sums.weighted += weighted;
    }
}

ordax_io_return_t NativeIOReport::State::sample(ordax_ioreport_record* record) {
    // Tested ahead of the clearing below, which writes through the pointer unchecked.
    if (record == nullptr) {
        return platform::kIOReturnBadArgument;
    }
    // Done before anything can fail, so an early return leaves zeros and valid == false instead of
    // figures from the previous call.
    ordax_ioreport_clear_record(record);
    std::lock_guard lock(mutex_);
    if (const ordax_io_return_t status = initializeLocked(); status != platform::kIOReturnSuccess) {
        return status;
    }
    OrdaxDictionaryRef current = library_->createSamples(subscription_, channels_, nullptr);
    if (current == nullptr) {
        return platform::kIOReturnError;
    }
    const double now = secondsNow();
    // Repeats an unanswered registry scan, no more often than the retry interval allows. It runs
    // before the reducers, so tables found now already serve this sample.
    if (!registryAnswered_ && environment_.registry &&
        now - lastRegistryScan_ >= kRegistryRetryIntervalSeconds) {
        fillClockTables(now);
    }
    // The first sample after a start or shutdown has nothing to be compared with. The call
    // succeeds, but the record stays cleared and valid stays false, so callers must check both.
    if (lastSample_ == nullptr) {
        lastSample_ = current;
        lastTime_ = now;
        return platform::kIOReturnSuccess;
    }
    double elapsedMs = (now - lastTime_) * 1000;
    // Power is divided by this time, so two samples at the same instant count as 1 ms apart. The
    // negated comparison also catches NaN, which elapsedMs < 1 would let through.
    if (!(elapsedMs >= 1)) {
        elapsedMs = 1;
    }
    const double seconds = elapsedMs / 1000;
    // Must come before the release, since the delta is computed from the old sample. The new one
    // becomes the baseline even when no delta results, so a failure costs one interval and the
    // next call measures from here.
    OrdaxDictionaryRef delta = library_->createSamplesDelta(lastSample_, current, nullptr);
    OrdaxRelease(lastSample_);
    lastSample_ = current;
    lastTime_ = now;
    if (delta == nullptr) {
        return platform::kIOReturnError;
    }

    ordax_json_map_writer power;
    ordax_json_map_writer temperature;
    ordax_json_map_writer_begin(&power, record->rawPowerJSON, sizeof record->rawPowerJSON);
    ordax_json_map_writer_begin(&temperature, record->rawTemperatureJSON,
                                sizeof record->rawTemperatureJSON);

    ClusterSums efficiency;
    ClusterSums performance;
    char group[64];
    char subgroup[96];
    char name[128];
    OrdaxArrayRef channels = OrdaxDictionaryGetValue(delta, "IOReportChannels");
    const std::int64_t count = OrdaxArrayGetCount(channels);
    for (std::int64_t i = 0; i < count; ++i) {
        OrdaxChannelRef channel = OrdaxArrayGetValueAtIndex(channels, i);
        // Group and name decide where a channel goes, so one lacking either is skipped. The
        // subgroup is copied without such a test, because energy channels are handled without it.
        if (!ordax_copy_text(library_->channelGetGroup(channel), group, sizeof group) ||
            !ordax_copy_text(library_->channelGetChannelName(channel), name, sizeof name)) {
            continue;
        }
        ordax_copy_text(library_->channelGetSubGroup(channel), subgroup, sizeof subgroup);
        if (std::strcmp(group, "Energy Model") == 0) {
            reduceEnergy(channel, name, seconds, record, &power);
        } else if (std::strcmp(group, "GPU Stats") == 0) {
            if (std::strcmp(subgroup, "GPU Performance States") == 0 &&
                std::strcmp(name, "GPUPH") == 0) {
                reduceGpuClock(channel, record);
            } else {
                ordax_capture_gpu_stats_channel(*library_, channel, subgroup, name, record);
            }
        } else if (std::strcmp(group, "CPU Stats") == 0 &&
                   std::strcmp(subgroup, "CPU Complex Performance States") == 0) {
            reduceCpuChannel(channel, name, efficiency, performance);
        }
    }
    // Has to follow the loop, as it works on what all the GPU channels have left in the record.
    ordax_finish_gpu_probes(record);
    // Fields are written only where there is something to divide by; otherwise they keep the 0
    // from clearing. The threshold of 1 rules out a division by zero.
    auto storeCluster = [](const ClusterSums& sums, double& util, double& clock, double& maximum) {
        if (sums.total >= 1) {
            util = sums.active * 100 / sums.total;
        }
        if (sums.active >= 1) {
            clock = sums.weighted / sums.active;
        }
        if (sums.maximum > 0) {
            maximum = sums.maximum;
        }
    };
    storeCluster(efficiency, record->eClusterUtilPct, record->eFreqMHz, record->eMaxFreqMHz);
    storeCluster(performance, record->pClusterUtilPct, record->pFreqMHz, record->pMaxFreqMHz);

    // Reads the current sample, not the delta: a temperature is a level, and the difference of two
    // levels would show only the change.
    ordax_write_temperature_text(*library_, OrdaxDictionaryGetValue(current, "IOReportChannels"),
                                 &temperature, accumulators_);
    ordax_json_map_writer_close(&power);
    ordax_json_map_writer_close(&temperature);
    OrdaxRelease(delta);
    // Set last, after both texts are closed, so a valid record is a complete one.
    record->valid = true;
    return platform::kIOReturnSuccess;
}

NativeIOReport::NativeIOReport(Environment environment)
    : state_(std::make_unique<State>(std::move(environment))) {}

NativeIOReport::~NativeIOReport() = default;

ordax_io_return_t NativeIOReport::initialize() {
    return state_->initialize();
}

ordax_io_return_t NativeIOReport::sample(ordax_ioreport_record* record) {
    return state_->sample(record);
}

void NativeIOReport::shutdown() {
    state_->shutdown();
}

const char* ioReportLibraryPath() {
    // A bare file name: the loader finds it through the run path of the code that opens it, which
    // names the build tree's folder in a build and the installed library's own folder once
    // installed, so a build and an installation each load their own copy.
    return "libOrdaxIOReportStandIn.so";
}

namespace {

// Lives for the whole process: samplers on any thread may reach it until exit.
NativeIOReport& processLayer() {
    // Initialising a function-local static happens once even when several threads arrive together.
    // The object is never deleted, so its destructor does not run at exit. The null clock is
    // replaced by the system clock in State.
    static NativeIOReport* layer = new NativeIOReport(
        NativeIOReport::Environment{ioReportLibraryPath(), nullptr, systemRegistryDeviceScan()});
    return *layer;
}

}  // namespace

}  // namespace ordax

ordax_io_return_t ordax_ioreport_initialize() {
    return ordax::processLayer().initialize();
}

ordax_io_return_t ordax_ioreport_sample(ordax_ioreport_record* record) {
    return ordax::processLayer().sample(record);
}

// Needs a non-null record. Everything ahead of the raw texts is zeroed, while the texts are only
// cut to empty strings, which spares clearing two large buffers on every sample; bytes after the
// first keep their old content.
void ordax_ioreport_clear_record(ordax_ioreport_record* record) {
    // The memset below stops at rawPowerJSON, so a number placed after the texts would escape it.
    // The assertion covers part of this layout by stopping the build if anything comes between the
    // two texts.
    static_assert(offsetof(ordax_ioreport_record, rawTemperatureJSON) ==
                      offsetof(ordax_ioreport_record, rawPowerJSON) + kOrdaxIOReportJSONCapacity,
                  "the numbers and short texts come first, then the two raw texts, then valid");
    std::memset(static_cast<void*>(record), 0, offsetof(ordax_ioreport_record, rawPowerJSON));
    record->rawPowerJSON[0] = '\0';
    record->rawTemperatureJSON[0] = '\0';
    record->valid = false;
}

void ordax_ioreport_shutdown() {
    ordax::processLayer().shutdown();
}

// Points into the record, so the text lives as long as the record does and changes with the next
// sample written to it. In a record that was only cleared it is an empty string, not an empty JSON
// object.
const char* ordax_ioreport_sample_raw_power_json(const ordax_ioreport_record* record) {
    return record == nullptr ? nullptr : record->rawPowerJSON;
}

const char* ordax_ioreport_sample_raw_temperature_json(const ordax_ioreport_record* record) {
    return record == nullptr ? nullptr : record->rawTemperatureJSON;
}
