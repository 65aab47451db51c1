#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/ioreport/IOReport.hpp"

namespace ordax {

// The thirteen report functions, looked up by name in a library opened at run
// time. The library stays open for the life of the process.
struct IOReportLibrary {
    IOReportCopyChannelsInGroupFn copyChannelsInGroup = nullptr;
    IOReportMergeChannelsFn mergeChannels = nullptr;
    IOReportCreateSubscriptionFn createSubscription = nullptr;
    IOReportCreateSamplesFn createSamples = nullptr;
    IOReportCreateSamplesDeltaFn createSamplesDelta = nullptr;
    IOReportSimpleGetIntegerValueFn simpleGetIntegerValue = nullptr;
    IOReportChannelGetTextFn channelGetGroup = nullptr;
    IOReportChannelGetTextFn channelGetSubGroup = nullptr;
    IOReportChannelGetTextFn channelGetChannelName = nullptr;
    IOReportChannelGetTextFn channelGetUnitLabel = nullptr;
    IOReportStateGetCountFn stateGetCount = nullptr;
    IOReportStateGetNameForIndexFn stateGetNameForIndex = nullptr;
    IOReportStateGetResidencyFn stateGetResidency = nullptr;

    // None when the library does not open or lacks one of the functions.
    static std::optional<IOReportLibrary> open(const std::string& path);
};

// Copies a text into a buffer of the given capacity (terminator included).
// False, with an empty buffer, for no text or one that does not fit whole.
bool ordax_copy_text(OrdaxStringRef text, char* buffer, std::size_t capacity);

}  // namespace ordax
