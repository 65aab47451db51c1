/*
 * Binds the report functions at run time: a library is loaded, each name is resolved into a typed
 * pointer, and the table is handed back only when every one was found. Callers can therefore use
 * the pointers of a returned table without null checks. The text copy beside it turns a string
 * reference into a bounded, terminated C string.
 */
#include "telemetry_bridge/IOReportLibrary.hpp"

#include "platform/runtime_library/RuntimeLibrary.hpp"

namespace ordax {

namespace {

// The pointer type is deduced from the field passed in, so the signature declared for that field
// must match the library's function.
template <typename Function>
bool lookUp(const platform::RuntimeLibrary& loaded, const char* name, Function& function) {
    function = reinterpret_cast<Function>(loaded.symbol(name));
    return function != nullptr;
}

}  // namespace

std::optional<IOReportLibrary> IOReportLibrary::open(const std::string& path) {
    std::optional<platform::RuntimeLibrary> loaded = platform::RuntimeLibrary::open(path);
    if (!loaded) {
        return std::nullopt;
    }
    IOReportLibrary library;
    const bool complete =
        lookUp(*loaded, "IOReportCopyChannelsInGroup", library.copyChannelsInGroup) &&
        lookUp(*loaded, "IOReportMergeChannels", library.mergeChannels) &&
        lookUp(*loaded, "IOReportCreateSubscription", library.createSubscription) &&
        lookUp(*loaded, "IOReportCreateSamples", library.createSamples) &&
        lookUp(*loaded, "IOReportCreateSamplesDelta", library.createSamplesDelta) &&
        lookUp(*loaded, "IOReportSimpleGetIntegerValue", library.simpleGetIntegerValue) &&
        lookUp(*loaded, "IOReportChannelGetGroup", library.channelGetGroup) &&
        lookUp(*loaded, "IOReportChannelGetSubGroup", library.channelGetSubGroup) &&
        lookUp(*loaded, "IOReportChannelGetChannelName", library.channelGetChannelName) &&
        lookUp(*loaded, "IOReportChannelGetUnitLabel", library.channelGetUnitLabel) &&
        lookUp(*loaded, "IOReportStateGetCount", library.stateGetCount) &&
        lookUp(*loaded, "IOReportStateGetNameForIndex", library.stateGetNameForIndex) &&
        lookUp(*loaded, "IOReportStateGetResidency", library.stateGetResidency);
    if (!complete) {
        // Nothing of an incomplete library is used, so it need not stay loaded.
        return std::nullopt;
    }
    // The returned pointers lead into the library's code, so it has to stay loaded after the local
    // handle goes out of scope.
    loaded->keepLoaded();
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
