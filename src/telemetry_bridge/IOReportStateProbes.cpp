/*
 * Reduces performance-report channels to the numbers and texts of one native record. State
 * channels go through a shared walk that weights each state by its residency and yields averages,
 * dominant states and percentages, while plain counters are read as integers. The GPU dispatcher
 * chooses the reduction by subgroup and channel name; the finishing step compares two of its
 * results and so has to run after it. Temperature channels take another path: their names become
 * normalised keys, and their values go into a bounded JSON text, either directly or as averages of
 * sum and count pairs.
 */
#include "telemetry_bridge/IOReportStateProbes.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

using ordax::IOReportLibrary;
using ordax::ordax_copy_text;

namespace {

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The length test has to come first: with a text shorter than the ending, the compared address
// would lie before the start of the text.
bool endsWith(const char* text, std::size_t length, const char* ending) {
    const std::size_t endingLength = std::strlen(ending);
    return length >= endingLength &&
           std::memcmp(text + length - endingLength, ending, endingLength) == 0;
}

// Compares character ranges directly, so the result does not depend on the process locale. Bytes
// outside ASCII count as separators when keys are built.
bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The capacity must be at least 1, since the terminator is always written. Longer text is cut:
// capacity 4 keeps "SOL" of "SOLID".
void copyBounded(char* out, std::size_t capacity, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= capacity) {
        length = capacity - 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Walks the states a probe counts: those with a residency of at least 1.
template <typename Visit>
void forEachCountedState(const IOReportLibrary& library, OrdaxChannelRef channel, Visit visit) {
    const std::int32_t count = library.stateGetCount(channel);
    char name[kOrdaxStateNameCapacity];
    for (std::int32_t index = 0; index < count; ++index) {
        const std::int64_t residency = library.stateGetResidency(channel, index);
        if (residency < 1) {
            continue;
        }
        // One buffer serves all states, so a visitor that wants to keep a name must copy it. A
        // name that is missing or does not fit arrives empty, but its residency is still passed
        // on.
        ordax_copy_text(library.stateGetNameForIndex(channel, index), name, sizeof name);
        visit(index, name, static_cast<double>(residency));
    }
}

}  // namespace

// The text needs room for at least two characters, as the brace and terminator are written
// unchecked. The length counts the brace but not the terminator, so it is also the offset of the
// next write.
void ordax_json_map_writer_begin(ordax_json_map_writer* writer, char* text,
                                 std::uint64_t capacity) {
    writer->text = text;
    writer->capacity = capacity;
    writer->length = 1;
    writer->hasEntries = false;
    text[0] = '{';
    text[1] = '\0';
}

void ordax_json_map_writer_append_double(ordax_json_map_writer* writer, const char* key,
                                         double value) {
    // NaN and infinity have no JSON form, so such an entry is left out as a whole.
    if (writer == nullptr || writer->text == nullptr || key == nullptr || key[0] == '\0' ||
        !std::isfinite(value)) {
        return;
    }
    // Built by hand rather than with "%f", whose decimal separator follows the
    // process locale: the text must stay JSON whatever locale the program runs in.
    char entry[kOrdaxJSONEntryCapacity];
    // The entry is composed in a local buffer first, so one that turns out not to fit leaves the
    // writer's text unchanged.
    std::size_t length = 0;
    if (writer->hasEntries) {
        entry[length++] = ',';
    }
    const std::size_t keyLength = std::strlen(key);
    // The 3 stands for the two quotes and the colon that surround the key.
    if (length + keyLength + 3 >= sizeof entry) {
        return;
    }
    // The key is copied without escaping, so it must not contain quotes, backslashes or control
    // characters.
    entry[length++] = '"';
    std::memcpy(entry + length, key, keyLength);
    length += keyLength;
    entry[length++] = '"';
    entry[length++] = ':';
    // Six decimals are always written, so 1.5 becomes 1.500000. A value with too many digits for
    // the rest of the buffer yields an error, and the entry is dropped.
    const auto written =
        std::to_chars(entry + length, entry + sizeof entry - 1, value, std::chars_format::fixed, 6);
    if (written.ec != std::errc()) {
        return;
    }
    length = static_cast<std::size_t>(written.ptr - entry);
    // Two bytes stay reserved for the closing brace and the terminator. The 12 characters of
    // "a":1.500000 after the opening brace give 1 + 12 + 2 = 15, so they need a capacity of at
    // least 16. A shorter entry may still fit after a longer one was refused.
    if (writer->length + length + 2 >= writer->capacity) {
        return;
    }
    std::memcpy(writer->text + writer->length, entry, length);
    writer->length += length;
    writer->text[writer->length] = '\0';
    // Set only once an entry is really in the text; otherwise a refused first entry would make the
    // next one start with a comma.
    writer->hasEntries = true;
}

void ordax_json_map_writer_close(ordax_json_map_writer* writer) {
    if (writer == nullptr || writer->text == nullptr || writer->capacity < 2) {
        return;
    }
    // After ordinary appends the brace simply goes at the end, turning an empty map into {}. The
    // limits matter only for a text that is already full: with capacity 8 and length 7 the brace
    // replaces the character at 6 and the terminator goes to 7.
    std::uint64_t position =
        writer->length < writer->capacity - 1 ? writer->length : writer->capacity - 1;
    if (position + 1 >= writer->capacity) {
        position = writer->capacity - 2;
    }
    writer->text[position] = '}';
    writer->text[position + 1] = '\0';
    // The length now includes the closing brace, so no entry may be appended unless the writer is
    // begun again.
    writer->length = position + 1;
}

// Lower-cases letters, turns each run of other characters into one underscore and trims
// underscores at both ends: "GPU Temp (Max)" becomes gpu_temp_max. The key must already be a
// terminated string, because the part is added at its end.
void ordax_append_metric_component(char key[kOrdaxMetricKeyCapacity], const char* part,
                                   bool* wrotePart) {
    if (part == nullptr) {
        return;
    }
    char normalised[kOrdaxMetricKeyCapacity];
    std::size_t written = 0;
    for (const char* c = part; *c != '\0' && written < kOrdaxMetricKeyCapacity - 1; ++c) {
        if (isAsciiAlphanumeric(*c)) {
            normalised[written++] = asciiLower(*c);
        } else if (written > 0 && normalised[written - 1] != '_') {
            normalised[written++] = '_';
        }
    }
    while (written > 0 && normalised[written - 1] == '_') {
        --written;
    }
    // A part with no letters or digits, such as "--", adds neither text nor a separator, and
    // wrotePart keeps its value.
    if (written == 0) {
        return;
    }
    normalised[written] = '\0';
    std::size_t length = std::strlen(key);
    // Stops one character short of the capacity and terminates the key each time, so an overlong
    // key is cut but remains a valid string.
    auto append = [&](const char* text) {
        for (const char* c = text; *c != '\0' && length < kOrdaxMetricKeyCapacity - 1; ++c) {
            key[length++] = *c;
        }
        key[length] = '\0';
    };
    // Runs inside a part collapse to a single underscore, so a double one marks a boundary between
    // parts.
    if (*wrotePart) {
        append("__");
    }
    append(normalised);
    *wrotePart = true;
}

// Null parts are skipped without leaving a gap: "GPU", null and "Die 1" give gpu__die_1.
void ordax_make_metric_key(const char* first, const char* second, const char* third,
                           char key[kOrdaxMetricKeyCapacity]) {
    key[0] = '\0';
    bool wrotePart = false;
    ordax_append_metric_component(key, first, &wrotePart);
    ordax_append_metric_component(key, second, &wrotePart);
    ordax_append_metric_component(key, third, &wrotePart);
}

// Writes to out only on a match, so a caller can try one ending after another with the same
// buffer. For "gpu_sum" and the ending "_sum" it leaves "gpu". The two buffers must not overlap.
bool ordax_strip_suffix_copy(const char* text, const char* ending,
                             char out[kOrdaxMetricKeyCapacity]) {
    const std::size_t length = std::strlen(text);
    if (!endsWith(text, length, ending)) {
        return false;
    }
    std::size_t kept = length - std::strlen(ending);
    if (kept >= kOrdaxMetricKeyCapacity) {
        kept = kOrdaxMetricKeyCapacity - 1;
    }
    std::memcpy(out, text, kept);
    out[kept] = '\0';
    return true;
}

// Finds the entry for a key or adds one, raising the caller's count. The pointer leads into the
// caller's array. Null means that the key is new and the array is full; the caller then drops the
// value.
ordax_temperature_accumulator* ordax_temperature_accumulator_for_key(
    ordax_temperature_accumulator* accumulators, int* count, const char* key) {
    for (int i = 0; i < *count; ++i) {
        if (std::strcmp(accumulators[i].key, key) == 0) {
            return &accumulators[i];
        }
    }
    if (*count >= kOrdaxTemperatureAccumulatorCapacity) {
        return nullptr;
    }
    // Only entries below the count are ever read, so the caller need not clear the array; a new
    // entry has each of its fields set here.
    ordax_temperature_accumulator* fresh = &accumulators[(*count)++];
    copyBounded(fresh->key, sizeof fresh->key, key);
    fresh->sum = 0;
    fresh->count = 0;
    fresh->hasSum = false;
    fresh->hasCount = false;
    return fresh;
}

// Averages the percentages in the state names, weighted by residency. With "40-60%" at residency 3
// and "20%" at residency 1, the range counts as its midpoint 50, giving (150 + 20) / 4 = 42.5.
// Other names are left out of both sums, and if no state qualifies the record's field is not
// touched.
void ordax_capture_gpu_ppm_target(const IOReportLibrary& library, OrdaxChannelRef channel,
                                  ordax_ioreport_record* record) {
    double weighted = 0;
    double residencySum = 0;
    forEachCountedState(library, channel, [&](std::int32_t, const char* name, double r) {
        int low = 0;
        int high = 0;
        double value = 0;
        // The range form has to be tried first, because the single form would also accept "40-60%"
        // and read it as 40.
        if (std::sscanf(name, "%d-%d%%", &low, &high) == 2) {
            value = (static_cast<double>(low) + static_cast<double>(high)) / 2.0;
        } else if (std::sscanf(name, "%d%%", &low) == 1) {
            value = low;
        } else {
            return;
        }
        if (value < 0) {
            return;
        }
        weighted += value * r;
        residencySum += r;
    });
    if (residencySum > 0) {
        record->gpuPowerTargetPct = weighted / residencySum;
    }
}

// Reads levels from names such as P3, or SW_P3 with the prefix "SW_". Suppose an inactive state
// has residency 2, P1 has 3 and P3 has 5: the inactive share is 2 of 10, so 20, the average level
// is (3 + 15) / 8 = 2.25 and the dominant level is 3. The inactive time lowers the percentage's
// complement but never the average.
void ordax_capture_prefixed_level_channel(const IOReportLibrary& library, OrdaxChannelRef channel,
                                          const char* prefix, double* averageLevel,
                                          std::int32_t* dominantLevel, double* inactivePct) {
    *averageLevel = 0;
    *dominantLevel = 0;
    *inactivePct = 0;
    const bool hasPrefix = prefix != nullptr && prefix[0] != '\0';
    double inactive = 0;
    double total = 0;
    double levelSum = 0;
    double weighted = 0;
    double dominantResidency = 0;
    int dominant = 0;
    forEachCountedState(library, channel, [&](std::int32_t, const char* name, double r) {
        // Added before any filtering, so states with an unknown name or a different prefix still
        // count in the base of the inactive percentage.
        total += r;
        if (ordax_is_inactive_state(name)) {
            inactive += r;
            return;
        }
        const char* rest = name;
        if (hasPrefix) {
            if (!startsWith(name, prefix)) {
                return;
            }
            rest = name + std::strlen(prefix);
            // The name was already tested whole; this second test catches an inactive state that
            // carries the prefix.
            if (ordax_is_inactive_state(rest)) {
                inactive += r;
                return;
            }
        }
        int level = 0;
        // Levels start at 1, which leaves 0 free to mean that no level was seen.
        if (std::sscanf(rest, "P%d", &level) != 1 || level < 1) {
            return;
        }
        levelSum += r;
        weighted += level * r;
        // The strict comparison means that, of two states with equal residency, the one with the
        // lower index stays dominant.
        if (r > dominantResidency) {
            dominantResidency = r;
            dominant = level;
        }
    });
    if (total > 0) {
        *inactivePct = inactive * 100.0 / total;
    }
    // Every counted residency is at least 1, so this holds exactly when some level was found;
    // otherwise both outputs keep their 0.
    if (levelSum >= 1) {
        *averageLevel = weighted / levelSum;
        *dominantLevel = dominant;
    }
}

// Averages the states' positions in the channel, not numbers from their names, so the order in
// which the library lists states matters. Index 2 with residency 30 and index 4 with residency 10
// give (60 + 40) / 40 = 2.5 and dominant index 2. Inactive states are left out of the base as
// well, yet they still occupy an index.
void ordax_capture_state_index_channel(const IOReportLibrary& library, OrdaxChannelRef channel,
                                       double* weightedIndex, std::int32_t* dominantIndex) {
    *weightedIndex = 0;
    *dominantIndex = 0;
    double total = 0;
    double weighted = 0;
    double dominantResidency = 0;
    std::int32_t dominant = 0;
    forEachCountedState(library, channel, [&](std::int32_t index, const char* name, double r) {
        if (ordax_is_inactive_state(name)) {
            return;
        }
        total += r;
        weighted += index * r;
        if (r > dominantResidency) {
            dominantResidency = r;
            dominant = index;
        }
    });
    if (total > 0) {
        *weightedIndex = weighted / total;
        *dominantIndex = dominant;
    }
}

// Measures the share of time spent outside the excluded states and names the longest of the
// remaining ones. With NO_ZONE excluded at residency 70 and two other states at 10 and 20, the
// share is 30 and the name is that of the state with 20. If only excluded states occurred, the
// share is 0 and the longest of those is named.
void ordax_summarize_state_channel(const IOReportLibrary& library, OrdaxChannelRef channel,
                                   const char* const* excluded, int excludedCount,
                                   double* activePct, char dominantName[kOrdaxStateNameCapacity]) {
    *activePct = 0;
    dominantName[0] = '\0';
    char overallName[kOrdaxStateNameCapacity] = "";
    char activeName[kOrdaxStateNameCapacity] = "";
    double overallResidency = 0;
    double activeResidency = 0;
    bool anyActive = false;
    double total = 0;
    double active = 0;
    forEachCountedState(library, channel, [&](std::int32_t, const char* name, double r) {
        // Tracked before the exclusion test, because this name is the answer when no other state
        // occurred.
        if (r > overallResidency) {
            overallResidency = r;
            copyBounded(overallName, sizeof overallName, name);
        }
        total += r;
        for (int i = 0; i < excludedCount; ++i) {
            if (std::strcmp(name, excluded[i]) == 0) {
                return;
            }
        }
        active += r;
        // A flag is needed, since an active state whose name could not be copied has an empty name
        // and would look like none at all.
        anyActive = true;
        if (r > activeResidency) {
            activeResidency = r;
            copyBounded(activeName, sizeof activeName, name);
        }
    });
    if (total > 0) {
        *activePct = active * 100.0 / total;
    }
    copyBounded(dominantName, kOrdaxStateNameCapacity, anyActive ? activeName : overallName);
}

namespace {

// State names that do not count as active in the summaries below. The calls pass the lengths as
// plain numbers, so adding a name here means changing the count there as well.
constexpr const char* kCLTMExcluded[] = {"OFF", "NO_CLTM"};
constexpr const char* kLostPerformanceExcluded[] = {"NONE", "INVALID"};
constexpr const char* kPowerZoneExcluded[] = {"NO_ZONE"};

// Labels are searched for anywhere in the channel name, so text around them does no harm. The
// first match wins, and an unrecognised name leaves the record as it is.
void captureThrottleCounter(const IOReportLibrary& library, OrdaxChannelRef channel,
                            const char* name, ordax_ioreport_record* record) {
    const std::int64_t value = library.simpleGetIntegerValue(channel, 0);
    if (std::strstr(name, "Throttle Counter Total") != nullptr) {
        record->gpuThrottleCounterTotal = value;
    } else if (std::strstr(name, "Throttle Counter DPE") != nullptr) {
        record->gpuThrottleCounterDPE = value;
    } else if (std::strstr(name, "Throttle Counter HWPI") != nullptr) {
        record->gpuThrottleCounterHWPI = value;
    } else if (std::strstr(name, "Throttle Counter IVDM") != nullptr) {
        record->gpuThrottleCounterIVDM = value;
    } else if (std::strstr(name, "Throttle Counter Misc") != nullptr) {
        record->gpuThrottleCounterMisc = value;
    } else if (std::strstr(name, "IVDM: Max Throttle Percent") != nullptr) {
        record->gpuThrottleIVDMMaxPct = static_cast<double>(value);
    } else if (std::strstr(name, "IVDM: Min Active Throttle Percent") != nullptr) {
        record->gpuThrottleIVDMMinActivePct = static_cast<double>(value);
    }
}

}  // namespace

void ordax_capture_gpu_stats_channel(const IOReportLibrary& library, OrdaxChannelRef channel,
                                     const char* subgroup, const char* name,
                                     ordax_ioreport_record* record) {
    // Both names must match exactly; a null channel name accepts every channel of the subgroup,
    // which leaves the choice to the throttle counter code.
    auto is = [&](const char* wantedSubgroup, const char* wantedName) {
        return std::strcmp(subgroup, wantedSubgroup) == 0 &&
               (wantedName == nullptr || std::strcmp(name, wantedName) == 0);
    };
    if (is("PPM Target as % of Max GPU Power", "GPU_PPM")) {
        ordax_capture_gpu_ppm_target(library, channel, record);
    } else if (is("GPU Boost Controller Performance States", "BSTGPUPH")) {
        ordax_capture_prefixed_level_channel(
            library, channel, nullptr, &record->gpuBoostRequestedAvgLevel,
            &record->gpuBoostRequestedDominantLevel, &record->gpuBoostRequestedOffPct);
    } else if (is("GPU Software Performance States", "GPU_SW")) {
        ordax_capture_prefixed_level_channel(
            library, channel, "SW_", &record->gpuSoftwareGrantedAvgLevel,
            &record->gpuSoftwareGrantedDominantLevel, &record->gpuSoftwareGrantedOffPct);
    } else if (is("GPU Power Controller States", "PWRCTRL")) {
        ordax_capture_state_index_channel(library, channel,
                                          &record->gpuPowerControllerWeightedIndex,
                                          &record->gpuPowerControllerDominantIndex);
    } else if (is("CLTM-induced GPU Performance States", "GPU_CLTM")) {
        char dominant[kOrdaxStateNameCapacity];
        ordax_summarize_state_channel(library, channel, kCLTMExcluded, 2,
                                      &record->gpuCLTMConstrainedPct, dominant);
        // A dominant "P4" gives level 4. If only excluded states occurred, the name is one such as
        // "OFF", which does not parse and gives 0.
        int level = 0;
        record->gpuCLTMLevel = std::sscanf(dominant, "P%d", &level) == 1 && level > 0 ? level : 0;
    } else if (is("PMU Loop Lost Performance Reason Code States", "PMU_RC")) {
        ordax_summarize_state_channel(library, channel, kLostPerformanceExcluded, 2,
                                      &record->gpuLostPerformancePct,
                                      record->gpuLostPerformanceReason);
    } else if (is("GPU Discrete Power Zone Residency", "PZRSDNCY")) {
        ordax_summarize_state_channel(library, channel, kPowerZoneExcluded, 1,
                                      &record->gpuPowerZonePct, record->gpuPowerZone);
    } else if (is("GPU Throttler Counters", nullptr)) {
        captureThrottleCounter(library, channel, name, record);
    } else if (is("UV Warn State", "UVWarn Active")) {
        record->gpuUVWarnActive = library.simpleGetIntegerValue(channel, 0);
    } else if (is("UV Warn State", "UVWarn Instances")) {
        record->gpuUVWarnInstances = library.simpleGetIntegerValue(channel, 0);
    }
}

void ordax_finish_gpu_probes(ordax_ioreport_record* record) {
    // Never negative: 5.5 requested and 4 granted give 1.5, while a grant at or above the request
    // gives 0. Both averages must have been captured already.
    record->gpuGrantDeficitLevel =
        record->gpuBoostRequestedAvgLevel > record->gpuSoftwareGrantedAvgLevel
            ? record->gpuBoostRequestedAvgLevel - record->gpuSoftwareGrantedAvgLevel
            : 0;
}

// Works in two passes: ordinary values are written as they are met, while sums and counts are
// collected by key, since the two halves of a pair come from separate channels in either order.
// The caller begins the writer beforehand and closes it afterwards.
void ordax_write_temperature_text(
    const IOReportLibrary& library, OrdaxArrayRef channels, ordax_json_map_writer* writer,
    ordax_temperature_accumulator accumulators[kOrdaxTemperatureAccumulatorCapacity]) {
    int accumulatorCount = 0;
    char group[64];
    char subgroup[96];
    char name[128];
    char key[kOrdaxMetricKeyCapacity];
    char shortened[kOrdaxMetricKeyCapacity];
    const std::int64_t count = OrdaxArrayGetCount(channels);
    for (std::int64_t i = 0; i < count; ++i) {
        OrdaxChannelRef channel = OrdaxArrayGetValueAtIndex(channels, i);
        if (!ordax_copy_text(library.channelGetGroup(channel), group, sizeof group) ||
            !ordax_copy_text(library.channelGetChannelName(channel), name, sizeof name)) {
            continue;
        }
        // A missing subgroup does not rule a channel out; its key is then built from group and
        // name alone.
        const bool hasSubgroup =
            ordax_copy_text(library.channelGetSubGroup(channel), subgroup, sizeof subgroup);
        if (std::strstr(group, "Temp") == nullptr &&
            (!hasSubgroup || std::strstr(subgroup, "Temp") == nullptr) &&
            std::strstr(name, "Temp") == nullptr) {
            continue;
        }
        ordax_make_metric_key(group, hasSubgroup ? subgroup : nullptr, name, key);
        const std::int64_t value = library.simpleGetIntegerValue(channel, 0);
        // Both halves of a pair shorten to the same key: gpu_sum_count and gpu_sum meet at gpu.
        if (ordax_strip_suffix_copy(key, "_sum_count", shortened) ||
            ordax_strip_suffix_copy(key, "__sum_count", shortened)) {
            if (auto* accumulator = ordax_temperature_accumulator_for_key(
                    accumulators, &accumulatorCount, shortened)) {
                accumulator->count = value;
                accumulator->hasCount = true;
            }
        } else if (ordax_strip_suffix_copy(key, "_sum", shortened) ||
                   ordax_strip_suffix_copy(key, "__sum", shortened)) {
            if (auto* accumulator = ordax_temperature_accumulator_for_key(
                    accumulators, &accumulatorCount, shortened)) {
                accumulator->sum = value;
                accumulator->hasSum = true;
            }
        } else {
            ordax_json_map_writer_append_double(writer, key, static_cast<double>(value));
        }
    }
    // The extra bytes leave room for the "_avg" ending after a metric key of full length.
    char averageKey[kOrdaxMetricKeyCapacity + 8];
    for (int i = 0; i < accumulatorCount; ++i) {
        const ordax_temperature_accumulator& accumulator = accumulators[i];
        // Half a pair produces no entry, and a count below 1 is refused so that the division
        // cannot be by zero.
        if (!accumulator.hasSum || !accumulator.hasCount || accumulator.count < 1) {
            continue;
        }
        std::snprintf(averageKey, sizeof averageKey, "%s_avg", accumulator.key);
        // Only averages are scaled, by 1/64: a sum of 6400 over a count of 2 gives 3200 and is
        // written as 50.000000. Values written directly in the first pass stay unscaled.
        ordax_json_map_writer_append_double(writer, averageKey,
                                            static_cast<double>(accumulator.sum) /
                                                static_cast<double>(accumulator.count) * 0.015625);
    }
}
