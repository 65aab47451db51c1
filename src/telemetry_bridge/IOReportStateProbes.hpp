#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ioreport/IOReport.hpp"
#include "telemetry_bridge/IOReportLibrary.hpp"
#include "telemetry_bridge/NativeIOReport.hpp"

// The GPU state probes, throttle counters and the two raw channel texts of a
// report sample. Everything works in fixed buffers: a sample allocates nothing
// per channel.

inline constexpr std::size_t kOrdaxMetricKeyCapacity = 160;
inline constexpr std::size_t kOrdaxStateNameCapacity = 32;
inline constexpr std::size_t kOrdaxJSONEntryCapacity = 256;
inline constexpr int kOrdaxTemperatureAccumulatorCapacity = 128;

// Writes one JSON object of numbers into a fixed text, dropping what does not fit.
struct ordax_json_map_writer {
    char* text;
    std::uint64_t capacity;
    std::uint64_t length;  // without the terminator
    bool hasEntries;
};

struct ordax_temperature_accumulator {
    char key[kOrdaxMetricKeyCapacity];
    std::int64_t sum;
    std::int64_t count;
    bool hasSum;
    bool hasCount;
};

// Starts the text as "{".
void ordax_json_map_writer_begin(ordax_json_map_writer* writer, char* text, std::uint64_t capacity);
void ordax_json_map_writer_append_double(ordax_json_map_writer* writer, const char* key,
                                         double value);
// Appends "}" and terminates the text.
void ordax_json_map_writer_close(ordax_json_map_writer* writer);

// lower_snake parts joined by "__"; absent or empty parts are left out.
void ordax_make_metric_key(const char* first, const char* second, const char* third,
                           char key[kOrdaxMetricKeyCapacity]);
void ordax_append_metric_component(char key[kOrdaxMetricKeyCapacity], const char* part,
                                   bool* wrotePart);
bool ordax_strip_suffix_copy(const char* text, const char* ending,
                             char out[kOrdaxMetricKeyCapacity]);
// Null when the key is new and every accumulator is taken.
ordax_temperature_accumulator* ordax_temperature_accumulator_for_key(
    ordax_temperature_accumulator* accumulators, int* count, const char* key);

void ordax_capture_gpu_ppm_target(const ordax::IOReportLibrary& library, OrdaxChannelRef channel,
                                  ordax_ioreport_record* record);
void ordax_capture_prefixed_level_channel(const ordax::IOReportLibrary& library,
                                          OrdaxChannelRef channel, const char* prefix,
                                          double* averageLevel, std::int32_t* dominantLevel,
                                          double* inactivePct);
void ordax_capture_state_index_channel(const ordax::IOReportLibrary& library,
                                       OrdaxChannelRef channel, double* weightedIndex,
                                       std::int32_t* dominantIndex);
void ordax_summarize_state_channel(const ordax::IOReportLibrary& library, OrdaxChannelRef channel,
                                   const char* const* excluded, int excludedCount,
                                   double* activePct, char dominantName[kOrdaxStateNameCapacity]);

// One channel of group "GPU Stats" other than the clock channel.
void ordax_capture_gpu_stats_channel(const ordax::IOReportLibrary& library, OrdaxChannelRef channel,
                                     const char* subgroup, const char* name,
                                     ordax_ioreport_record* record);
// What follows from all GPU channels together.
void ordax_finish_gpu_probes(ordax_ioreport_record* record);

// Every temperature channel of an absolute sample, with averages from paired
// sum and count channels. The accumulators are the caller's scratch space.
void ordax_write_temperature_text(
    const ordax::IOReportLibrary& library, OrdaxArrayRef channels, ordax_json_map_writer* writer,
    ordax_temperature_accumulator accumulators[kOrdaxTemperatureAccumulatorCapacity]);
