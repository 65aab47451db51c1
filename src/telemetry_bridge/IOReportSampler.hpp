#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "telemetry_bridge/IOReportSample.hpp"
#include "telemetry_bridge/NativeIOReport.hpp"

namespace ordax {

// The native report calls a sampler makes; the process-wide layer by default,
// any layer (or a failing stand-in) in tests.
struct IOReportNativeCalls {
    std::function<ordax_io_return_t()> initialize;
    // Zeroes the whole record before it fills it, as ordax_ioreport_sample does.
    std::function<ordax_io_return_t(ordax_ioreport_record*)> sample;
    std::function<void()> shutdown;

    static IOReportNativeCalls processWide();
    // The calls of one layer, which must outlive the calls.
    static IOReportNativeCalls of(NativeIOReport& layer);
};

// One performance-report sample per call. The first call only primes the
// delta and answers zero; whenever no new sample can be taken it answers the
// last good one, so a sampler never fails. Whole samples of one sampler run
// one at a time; destroying it shuts the native layer down, so a later sampler
// starts with a priming call again.
class IOReportSampler final : public IOReportSampling {
  public:
    // The native layer is not touched until the first sample.
    IOReportSampler();
    explicit IOReportSampler(IOReportNativeCalls native);
    ~IOReportSampler() override;
    IOReportSampler(const IOReportSampler&) = delete;
    IOReportSampler& operator=(const IOReportSampler&) = delete;

    IOReportSample sample() override;

  private:
    // The last good sample: read again from its record, which is kept, so
    // that a good sample need not be copied to be remembered.
    IOReportSample lastSample() const;
    static IOReportSample sampleOf(const ordax_ioreport_record& record);

    IOReportNativeCalls native_;
    std::mutex lock_;
    bool initialized_ = false;
    // Two records, reused in turn: each carries two large channel texts.
    std::unique_ptr<ordax_ioreport_record> record_;
    std::unique_ptr<ordax_ioreport_record> lastGoodRecord_;
    bool hasLastGood_ = false;
};

// A JSON object of numbers as a map; anything else (no text, broken JSON, not an
// object, a value that is not a number) gives an empty map.
std::map<std::string, double> readDoubleDictionaryJSON(std::string_view json);

// A fixed text field of a native record: its bytes up to the first zero (all of
// them when there is none), each invalid UTF-8 sequence replaced by U+FFFD.
std::string textOfFixedField(const char* field, std::size_t capacity);

}  // namespace ordax
