#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The device-access calls the SMC layer and the performance-report layer make:
// the main port, service matching and iteration, opening a user client and
// calling its structure method, registry names and data properties, and object
// release. Every implementation answers them from this machine's hardware; here
// the hardware is the simulated machine (platform/hwsim), so when it does not
// run there is no "AppleSMC" service and no registry entry at all.
//
// Handles are small process-local numbers, 0 meaning none. Each call that hands
// out a handle (matching, iteration, open) must be paired with
// IOObjectRelease or IOServiceClose.
namespace ordax::platform {

using IOReturn = std::int32_t;
using mach_port_t = std::uint32_t;
using task_port_t = std::uint32_t;
using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_registry_entry_t = io_object_t;
using io_connect_t = io_object_t;
using io_name_t = char[128];

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xe00002bd);
inline constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xe00002be);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xe00002c0);
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xe00002c1);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xe00002c7);
inline constexpr IOReturn kIOReturnNotWritable = static_cast<IOReturn>(0xe00002e2);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xe00002ed);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xe00002f0);

inline constexpr mach_port_t kIOMainPortDefault = 0;

// What IOServiceMatching makes: the class to match. IOServiceGetMatchingServices
// takes it over (and frees it) whatever it returns.
struct MatchingDictionary {
    std::string className;
};

// An entry's data properties, in the order the entry holds them.
using RegistryProperties = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

task_port_t mach_task_self();

IOReturn IOMainPort(mach_port_t bootstrapPort, mach_port_t* mainPort);

// Nothing for a null or empty class name.
MatchingDictionary* IOServiceMatching(const char* className);

// An iterator over the services of the matching class; a class nobody offers
// gives an iterator with no services.
IOReturn IOServiceGetMatchingServices(mach_port_t mainPort, MatchingDictionary* matching,
                                      io_iterator_t* existing);

// The next service (a handle the caller releases), or 0 when there is none left.
io_object_t IOIteratorNext(io_iterator_t iterator);

IOReturn IOObjectRelease(io_object_t object);

// Opens the service's user client. Only "AppleSMC" has one.
IOReturn IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type,
                       io_connect_t* connect);
IOReturn IOServiceClose(io_connect_t connect);

// The user client's structure method: input and output blocks of the sizes
// given. *outputSize is set to the number of bytes written.
IOReturn IOConnectCallStructMethod(io_connect_t connect, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize);
// The same, for a caller that keeps what it gave up on (a stand-in call of our own, see below):
// when the call fails with kIOReturnNotResponding and its late answer will be told, `*unanswered`
// is set to the number the late-reply handler will be told it by (never 0, never given twice in
// the process); otherwise to 0.
IOReturn IOConnectCallStructMethod(io_connect_t connect, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize,
                                   std::uint64_t* unanswered);

// A stand-in call of our own, for learning when a stuck call finally returns. Where a call of the
// user client waits in the kernel, it returns late to the thread that made it; here a call whose
// answer does not come within the link's limit fails with kIOReturnNotResponding while the
// hardware may still carry it out. The handler is told when it does: the call's number (see
// IOConnectCallStructMethod), its selector and input block, and the answer that came late (its
// IOReturn and, on success, its output block), all valid only during the call. It is told on a
// thread of the platform's own, never from inside a call of this interface, so it may make calls. A
// late answer goes to the handler its user client has when the answer comes, also when the client
// has been closed since: the call was made, and what became of it is still news. An empty handler
// hears nothing.
using IOConnectLateReplyHandler = std::function<void(
    std::uint64_t call, std::uint32_t selector, std::span<const std::uint8_t> input,
    IOReturn status, std::span<const std::uint8_t> output)>;
IOReturn IOConnectSetLateReplyHandler(io_connect_t connect, IOConnectLateReplyHandler handler);

IOReturn IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
IOReturn IORegistryEntryCreateProperties(io_registry_entry_t entry, RegistryProperties* properties);

}  // namespace ordax::platform
