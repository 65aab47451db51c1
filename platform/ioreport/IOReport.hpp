#pragma once

#include <stdint.h>

// The performance-report library and the small object model it hands out.
//
// Every implementation provides:
//  - reference-counted objects (texts, arrays, dictionaries, channels,
//    subscriptions); an object is born with one reference owned by whoever
//    created or copied it, and dies at its last OrdaxRelease;
//  - the thirteen report functions below, exported by name from the shared
//    library libOrdaxIOReportStandIn.so, which callers open at run time;
//  - a channel-set or samples dictionary holding its channels as an array under
//    the key "IOReportChannels";
//  - integer values of simple channels and named states with residencies of
//    state channels; a delta holds the later sample minus the earlier one.
//
// The object functions are compiled into both the library and its callers, so
// objects made on one side can be read and released on the other.
#ifdef __cplusplus
extern "C" {
#endif

#define ORDAX_IOREPORT_EXPORT __attribute__((visibility("default")))

typedef struct OrdaxObject* OrdaxRef;
typedef OrdaxRef OrdaxStringRef;
typedef OrdaxRef OrdaxArrayRef;
typedef OrdaxRef OrdaxDictionaryRef;
typedef OrdaxRef OrdaxChannelRef;
typedef OrdaxRef OrdaxSubscriptionRef;

// ---- Objects ----------------------------------------------------------------
OrdaxRef OrdaxRetain(OrdaxRef object);
// A null object is ignored.
void OrdaxRelease(OrdaxRef object);

OrdaxStringRef OrdaxStringCreate(const char* utf8);
// Copies the text with its terminator; false (and an empty buffer when it has
// room) for a null or non-text object or a buffer too small for the whole text.
int OrdaxStringGetCString(OrdaxStringRef string, char* buffer, int64_t capacity);

int64_t OrdaxArrayGetCount(OrdaxArrayRef array);
// Not retained: valid while the array lives. Null outside the array.
OrdaxRef OrdaxArrayGetValueAtIndex(OrdaxArrayRef array, int64_t index);

OrdaxDictionaryRef OrdaxDictionaryCreate(void);
int64_t OrdaxDictionaryGetCount(OrdaxDictionaryRef dictionary);
// Not retained: valid while the dictionary lives. Null when the key is absent.
OrdaxRef OrdaxDictionaryGetValue(OrdaxDictionaryRef dictionary, const char* key);
// Retains the value; replaces an existing one.
void OrdaxDictionarySetValue(OrdaxDictionaryRef dictionary, const char* key, OrdaxRef value);
// A new dictionary holding the same values (each retained once more); null for
// a null or non-dictionary source.
OrdaxDictionaryRef OrdaxDictionaryCreateMutableCopy(int64_t capacity, OrdaxDictionaryRef source);

// ---- The report functions (looked up by name) ---------------------------------
typedef OrdaxDictionaryRef (*IOReportCopyChannelsInGroupFn)(OrdaxStringRef group,
                                                            OrdaxStringRef subgroup, uint64_t a,
                                                            uint64_t b, uint64_t c);
typedef void (*IOReportMergeChannelsFn)(OrdaxDictionaryRef target, OrdaxDictionaryRef add,
                                        OrdaxRef unused);
typedef OrdaxSubscriptionRef (*IOReportCreateSubscriptionFn)(void* unused,
                                                             OrdaxDictionaryRef channels,
                                                             OrdaxDictionaryRef* subscribed,
                                                             uint64_t channelId, OrdaxRef options);
typedef OrdaxDictionaryRef (*IOReportCreateSamplesFn)(OrdaxSubscriptionRef subscription,
                                                      OrdaxDictionaryRef channels,
                                                      OrdaxRef options);
typedef OrdaxDictionaryRef (*IOReportCreateSamplesDeltaFn)(OrdaxDictionaryRef earlier,
                                                           OrdaxDictionaryRef later,
                                                           OrdaxRef options);
typedef int64_t (*IOReportSimpleGetIntegerValueFn)(OrdaxChannelRef channel, int32_t unused);
typedef OrdaxStringRef (*IOReportChannelGetTextFn)(OrdaxChannelRef channel);
typedef int32_t (*IOReportStateGetCountFn)(OrdaxChannelRef channel);
typedef OrdaxStringRef (*IOReportStateGetNameForIndexFn)(OrdaxChannelRef channel, int32_t index);
typedef int64_t (*IOReportStateGetResidencyFn)(OrdaxChannelRef channel, int32_t index);

// The returned texts of the channel and state getters are not retained: they
// live as long as the channel.
ORDAX_IOREPORT_EXPORT OrdaxDictionaryRef IOReportCopyChannelsInGroup(OrdaxStringRef group,
                                                                     OrdaxStringRef subgroup,
                                                                     uint64_t a, uint64_t b,
                                                                     uint64_t c);
ORDAX_IOREPORT_EXPORT void IOReportMergeChannels(OrdaxDictionaryRef target, OrdaxDictionaryRef add,
                                                 OrdaxRef unused);
ORDAX_IOREPORT_EXPORT OrdaxSubscriptionRef
IOReportCreateSubscription(void* unused, OrdaxDictionaryRef channels,
                           OrdaxDictionaryRef* subscribed, uint64_t channelId, OrdaxRef options);
ORDAX_IOREPORT_EXPORT OrdaxDictionaryRef IOReportCreateSamples(OrdaxSubscriptionRef subscription,
                                                               OrdaxDictionaryRef channels,
                                                               OrdaxRef options);
ORDAX_IOREPORT_EXPORT OrdaxDictionaryRef IOReportCreateSamplesDelta(OrdaxDictionaryRef earlier,
                                                                    OrdaxDictionaryRef later,
                                                                    OrdaxRef options);
ORDAX_IOREPORT_EXPORT int64_t IOReportSimpleGetIntegerValue(OrdaxChannelRef channel,
                                                            int32_t unused);
ORDAX_IOREPORT_EXPORT OrdaxStringRef IOReportChannelGetGroup(OrdaxChannelRef channel);
ORDAX_IOREPORT_EXPORT OrdaxStringRef IOReportChannelGetSubGroup(OrdaxChannelRef channel);
ORDAX_IOREPORT_EXPORT OrdaxStringRef IOReportChannelGetChannelName(OrdaxChannelRef channel);
ORDAX_IOREPORT_EXPORT OrdaxStringRef IOReportChannelGetUnitLabel(OrdaxChannelRef channel);
ORDAX_IOREPORT_EXPORT int32_t IOReportStateGetCount(OrdaxChannelRef channel);
ORDAX_IOREPORT_EXPORT OrdaxStringRef IOReportStateGetNameForIndex(OrdaxChannelRef channel,
                                                                  int32_t index);
ORDAX_IOREPORT_EXPORT int64_t IOReportStateGetResidency(OrdaxChannelRef channel, int32_t index);

// ---- Scripted frames (tests) --------------------------------------------------
// By default the channels and their values come from the simulated machine.
// A script replaces them: it declares channels, then frames; each new absolute
// sample takes the next frame, and the last frame repeats once all are taken.
// A new frame starts as a copy of the one before (all zero for the first).

// Clears every channel and frame and switches to the script.
ORDAX_IOREPORT_EXPORT void ordax_ioreport_standin_script_reset(void);
// Switches back to the simulated machine and forgets the script; the machine is looked for
// afresh, at ORDAX_HWSIM_SOCKET as it is now.
ORDAX_IOREPORT_EXPORT void ordax_ioreport_standin_use_machine(void);
// Each declaration answers the channel's number, or -1 for a missing group or
// name. Subgroup and unit may be null.
ORDAX_IOREPORT_EXPORT int32_t ordax_ioreport_standin_script_add_simple(const char* group,
                                                                       const char* subgroup,
                                                                       const char* name,
                                                                       const char* unit);
ORDAX_IOREPORT_EXPORT int32_t
ordax_ioreport_standin_script_add_states(const char* group, const char* subgroup, const char* name,
                                         int32_t stateCount, const char* const* stateNames);
// Answers the new frame's number.
ORDAX_IOREPORT_EXPORT int32_t ordax_ioreport_standin_script_push_frame(void);
// Set a value in the newest frame; false for an unknown channel or state, a
// channel of the other kind, or when no frame exists.
ORDAX_IOREPORT_EXPORT int ordax_ioreport_standin_script_set_value(int32_t channel, int64_t value);
ORDAX_IOREPORT_EXPORT int ordax_ioreport_standin_script_set_residency(int32_t channel,
                                                                      int32_t state,
                                                                      int64_t residency);

#ifdef __cplusplus
}
#endif
