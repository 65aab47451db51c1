#include "telemetry_bridge/IOReportLibrary.hpp"

#include <dlfcn.h>

namespace ordax {

namespace {

template <typename Function>
bool lookUp(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

}  // namespace

std::optional<IOReportLibrary> IOReportLibrary::open(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    IOReportLibrary library;
    const bool complete =
        lookUp(handle, "IOReportCopyChannelsInGroup", library.copyChannelsInGroup) &&
        lookUp(handle, "IOReportMergeChannels", library.mergeChannels) &&
        lookUp(handle, "IOReportCreateSubscription", library.createSubscription) &&
        lookUp(handle, "IOReportCreateSamples", library.createSamples) &&
        lookUp(handle, "IOReportCreateSamplesDelta", library.createSamplesDelta) &&
        lookUp(handle, "IOReportSimpleGetIntegerValue", library.simpleGetIntegerValue) &&
        lookUp(handle, "IOReportChannelGetGroup", library.channelGetGroup) &&
        lookUp(handle, "IOReportChannelGetSubGroup", library.channelGetSubGroup) &&
        lookUp(handle, "IOReportChannelGetChannelName", library.channelGetChannelName) &&
        lookUp(handle, "IOReportChannelGetUnitLabel", library.channelGetUnitLabel) &&
        lookUp(handle, "IOReportStateGetCount", library.stateGetCount) &&
        lookUp(handle, "IOReportStateGetNameForIndex", library.stateGetNameForIndex) &&
        lookUp(handle, "IOReportStateGetResidency", library.stateGetResidency);
    if (!complete) {
        // Nothing of an incomplete library is used, so it need not stay loaded.
        dlclose(handle);
        return std::nullopt;
    }
    return library;
}

bool ordax_copy_text(OrdaxStringRef text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return false;
    }
    if (text == nullptr ||
        OrdaxStringGetCString(text, buffer, static_cast<std::int64_t>(capacity)) == 0) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace ordax
