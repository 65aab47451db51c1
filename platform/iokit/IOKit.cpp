/*
 * Answers IOKit calls by turning them into requests to the simulated machine. IOServiceMatching
 * and IOServiceGetMatchingServices lead to an iterator, IOIteratorNext to a service entry, and
 * IOServiceOpen to a user client whose struct calls travel as SMC call frames. The objects live in
 * one process-wide handle table, and callers hold plain numbers that must be released or closed.
 * Functions that talk to the machine copy what they need out of the table first, so its lock is
 * not held during an exchange.
 */
#include "platform/iokit/IOKit.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/hwsim/Hwsim.hpp"

namespace ordax::platform {

namespace {

// Class and name together identify an entry to the machine: IORegistryEntryCreateProperties sends
// both back to ask for its properties.
struct ServiceEntry {
    std::string className;
    std::string name;
};

// The names are those the machine gave when the iterator was made; stepping through them makes no
// further request.
struct Iterator {
    std::vector<ServiceEntry> services;
    std::size_t next = 0;
};

// Who hears of a user client's late replies; shared with every request of it that waits for one.
struct LateReplyListener {
    // Guards handler, which a caller's thread sets while the link's own thread reads it.
    std::mutex lock;
    IOConnectLateReplyHandler handler;

    void tell(std::uint64_t number, std::span<const std::uint8_t> request,
              std::span<const std::uint8_t> reply) {
        // The link hands back raw bodies, so both are parsed again here; if either is not an SMC
        // call frame, nobody is told.
        const auto call = readHwsimSmcCallFrame(request);
        const auto answer = readHwsimSmcCallFrame(reply);
        if (!call || !answer) {
            return;
        }
        IOConnectLateReplyHandler told;
        {
            // The handler is copied under the lock and run outside it, so it may itself call
            // IOConnectSetLateReplyHandler without deadlocking. The price is that a handler
            // replaced at this moment can still be called once more.
            std::lock_guard guard(lock);
            told = handler;
        }
        if (told) {
            const auto status = static_cast<IOReturn>(answer->word);
            told(number, call->word, call->block, status,
                 status == kIOReturnSuccess ? answer->block : std::span<const std::uint8_t>());
        }
    }
};

// One open user client. Its exchanges go over the process's one connection to
// the simulated machine, which stands for the service, not for one socket.
struct UserClient {
    // The callback holds the listener, not the UserClient, so there is no ownership cycle, and a
    // late reply can still be delivered after the client was closed and destroyed.
    UserClient()
        : listener(std::make_shared<LateReplyListener>()),
          lateReply(std::make_shared<const HwsimLateReplyHandler>(
              [listener = listener](std::uint64_t number, std::span<const std::uint8_t> request,
                                    std::span<const std::uint8_t> reply) {
                  listener->tell(number, request, reply);
              })) {}

    // Must stay declared before lateReply: members are initialised in declaration order, and
    // lateReply's callback copies this pointer.
    std::shared_ptr<LateReplyListener> listener;
    // Made once, so that a call hands it to the link without building anything.
    HwsimLateReplyTarget lateReply;
};

using Object = std::variant<Iterator, ServiceEntry, std::shared_ptr<UserClient>>;

// Iterators, service entries and user clients share one number sequence, so a handle's kind is
// known only from the object stored under it.
class HandleTable {
  public:
    io_object_t add(Object object) {
        std::lock_guard guard(lock_);
        io_object_t handle = nextHandle_++;
        // Keeps 0 from being handed out when the counter wraps, since IOIteratorNext returns 0 for
        // the end of the list.
        if (nextHandle_ == 0) {
            nextHandle_ = 1;
        }
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    bool remove(io_object_t handle) {
        std::lock_guard guard(lock_);
        return objects_.erase(handle) > 0;
    }

    // Runs body on the object while the table is locked; false when the handle
    // does not name an object of type T.
    template <class T, class Body>
    bool with(io_object_t handle, Body&& body) {
        // The mutex is not recursive: a body that called add, remove or with on this table would
        // deadlock. Callers therefore copy the object out and act on the copy afterwards.
        std::lock_guard guard(lock_);
        auto found = objects_.find(handle);
        if (found == objects_.end()) {
            return false;
        }
        // Null when the handle names another kind of object, so passing an iterator where a
        // service is expected is refused like an unknown handle.
        T* object = std::get_if<T>(&found->second);
        if (object == nullptr) {
            return false;
        }
        body(*object);
        return true;
    }

  private:
    std::mutex lock_;
    io_object_t nextHandle_ = 1;
    std::map<io_object_t, Object> objects_;
};

// Never destroyed: a thread that closes its user client while the process exits
// would otherwise find the table already gone.
HandleTable& handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// A value that is not a byte string becomes an empty vector, so a property keeps its name even
// when its data is unusable.
std::vector<std::uint8_t> asBytes(const HwsimMessage& value) {
    if (value.is_binary()) {
        return value.get_binary();
    }
    return {};
}

}  // namespace

task_port_t mach_task_self() {
    return 1;
}

IOReturn IOMainPort(mach_port_t, mach_port_t* mainPort) {
    if (mainPort == nullptr) {
        return kIOReturnBadArgument;
    }
    *mainPort = kIOMainPortDefault;
    return kIOReturnSuccess;
}

// The caller owns the result until it passes it to IOServiceGetMatchingServices, which consumes
// it.
MatchingDictionary* IOServiceMatching(const char* className) {
    if (className == nullptr || *className == 0) {
        return nullptr;
    }
    return new MatchingDictionary{className};
}

IOReturn IOServiceGetMatchingServices(mach_port_t, MatchingDictionary* matching,
                                      io_iterator_t* existing) {
    // Ownership is taken before the arguments are checked, so the dictionary is freed on the error
    // return too; the caller must not use it again either way.
    std::unique_ptr<MatchingDictionary> owned(matching);
    if (!owned || existing == nullptr) {
        return kIOReturnBadArgument;
    }
    Iterator iterator;
    auto reply = hwsimRequest({{"op", "services"}, {"class", owned->className}});
    // When the machine does not answer, or answers with an error or no status, the caller still
    // gets success and an iterator with no entries.
    if (reply && hwsimStatus(*reply) == kIOReturnSuccess) {
        for (const auto& name : reply->value("names", HwsimMessage::array())) {
            if (name.is_string()) {
                iterator.services.push_back({owned->className, name.get<std::string>()});
            }
        }
    }
    *existing = handles().add(std::move(iterator));
    return kIOReturnSuccess;
}

// Each entry is returned under a new handle that is released separately from the iterator. With
// "pmgr" and "clpc" in the list, two calls return handles and the third returns 0.
io_object_t IOIteratorNext(io_iterator_t iterator) {
    std::optional<ServiceEntry> entry;
    handles().with<Iterator>(iterator, [&](Iterator& it) {
        if (it.next < it.services.size()) {
            entry = it.services[it.next++];
        }
    });
    // Added only after with has returned, because add takes the same lock.
    return entry ? handles().add(*entry) : 0;
}

IOReturn IOObjectRelease(io_object_t object) {
    return handles().remove(object) ? kIOReturnSuccess : kIOReturnBadArgument;
}

// Opening sends nothing to the machine, so success does not show that it is reachable; the first
// struct call finds that out.
IOReturn IOServiceOpen(io_service_t service, task_port_t, std::uint32_t type,
                       io_connect_t* connect) {
    if (connect == nullptr) {
        return kIOReturnBadArgument;
    }
    std::optional<ServiceEntry> entry;
    handles().with<ServiceEntry>(service, [&](ServiceEntry& found) { entry = found; });
    if (!entry) {
        return kIOReturnBadArgument;
    }
    if (entry->className != "AppleSMC" || type != 0) {
        return kIOReturnUnsupported;
    }
    *connect = handles().add(std::make_shared<UserClient>());
    return kIOReturnSuccess;
}

IOReturn IOServiceClose(io_connect_t connect) {
    // The empty body makes this a pure type check, so a handle to an iterator or a service entry
    // is refused instead of being removed.
    bool isClient = handles().with<std::shared_ptr<UserClient>>(connect, [](auto&) {});
    if (!isClient) {
        return kIOReturnBadArgument;
    }
    handles().remove(connect);
    return kIOReturnSuccess;
}

IOReturn IOConnectCallStructMethod(io_connect_t connect, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize) {
    return IOConnectCallStructMethod(connect, selector, input, inputSize, output, outputSize,
                                     nullptr);
}

IOReturn IOConnectCallStructMethod(io_connect_t connect, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize,
                                   std::uint64_t* unanswered) {
    // Cleared before the argument checks, so that an early return cannot leave an old request
    // number behind.
    if (unanswered != nullptr) {
        *unanswered = 0;
    }
    std::shared_ptr<UserClient> client;
    // The copied pointer keeps the client alive through the exchange even if another thread closes
    // the handle meanwhile.
    handles().with<std::shared_ptr<UserClient>>(connect, [&](auto& found) { client = found; });
    if (!client) {
        return kIOReturnBadArgument;
    }
    // outputSize is needed even when no output is expected: it gives the buffer's capacity on
    // entry and the bytes written on success.
    if ((input == nullptr && inputSize > 0) || outputSize == nullptr ||
        (output == nullptr && *outputSize > 0)) {
        return kIOReturnBadArgument;
    }
    // appendHwsimSmcCallFrame would cut a longer block without a word, so 129 bytes are refused
    // here rather than sent as 128.
    if (inputSize > kMaxHwsimSmcBlockBytes) {
        return kIOReturnBadArgument;
    }
    // The SMC is asked dozens of times per sample: the request is an SMC call frame built in a
    // buffer each thread keeps, and the reply is read straight from its bytes.
    thread_local std::vector<std::uint8_t> request;
    // The append adds to the end, so the previous call's frame has to go first; clearing keeps the
    // buffer's capacity.
    request.clear();
    appendHwsimSmcCallFrame(request, selector,
                            std::span(static_cast<const std::uint8_t*>(input), inputSize));

    IOReturn status = kIOReturnError;
    std::size_t written = 0;
    bool answered = hwsimExchangeBody(request, client->lateReply, unanswered,
                                      [&](std::span<const std::uint8_t> body) {
                                          const auto reply = readHwsimSmcCallFrame(body);
                                          if (!reply) {
                                              return false;
                                          }
                                          status = static_cast<IOReturn>(reply->word);
                                          written = 0;
                                          if (status != kIOReturnSuccess) {
                                              // An error reply must carry no block. One that does
                                              // is refused as malformed, and the caller sees
                                              // kIOReturnNotResponding instead of its status.
                                              return reply->block.empty();
                                          }
                                          // The reply itself is sound, so it is accepted and the
                                          // connection stays usable; only this caller fails. An
                                          // 80-byte block for a 40-byte buffer gives
                                          // kIOReturnBadArgument with nothing copied.
                                          if (reply->block.size() > *outputSize) {
                                              status = kIOReturnBadArgument;
                                              return true;
                                          }
                                          written = reply->block.size();
                                          // output may be null when the capacity is 0, and memcpy
                                          // must not be given a null pointer even for no bytes.
                                          if (written > 0) {
                                              std::memcpy(output, reply->block.data(), written);
                                          }
                                          return true;
                                      });
    // No reply was accepted. If the link kept the request for a late reply, *unanswered now holds
    // the number the handler will be told.
    if (!answered) {
        return kIOReturnNotResponding;
    }
    if (status == kIOReturnSuccess) {
        *outputSize = written;
    }
    return status;
}

IOReturn IOConnectSetLateReplyHandler(io_connect_t connect, IOConnectLateReplyHandler handler) {
    std::shared_ptr<UserClient> client;
    handles().with<std::shared_ptr<UserClient>>(connect, [&](auto& found) { client = found; });
    if (!client) {
        return kIOReturnBadArgument;
    }
    // Takes effect for requests already waiting too, since they share this listener; an empty
    // handler silences them.
    std::lock_guard guard(client->listener->lock);
    client->listener->handler = std::move(handler);
    return kIOReturnSuccess;
}

IOReturn IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
    if (name == nullptr) {
        return kIOReturnBadArgument;
    }
    bool found = handles().with<ServiceEntry>(entry, [&](ServiceEntry& service) {
        // A longer name is cut to leave room for the terminating zero.
        std::size_t length = std::min(service.name.size(), sizeof(io_name_t) - 1);
        std::memcpy(name, service.name.data(), length);
        name[length] = 0;
    });
    return found ? kIOReturnSuccess : kIOReturnBadArgument;
}

IOReturn IORegistryEntryCreateProperties(io_registry_entry_t entry,
                                         RegistryProperties* properties) {
    std::optional<ServiceEntry> service;
    handles().with<ServiceEntry>(entry, [&](ServiceEntry& found) { service = found; });
    if (!service || properties == nullptr) {
        return kIOReturnBadArgument;
    }
    auto reply = hwsimRequest(
        {{"op", "registry.properties"}, {"class", service->className}, {"name", service->name}});
    if (!reply) {
        return kIOReturnNotResponding;
    }
    // A reply without a status also compares unequal to success and ends as kIOReturnError.
    if (auto status = hwsimStatus(*reply); status != kIOReturnSuccess) {
        return status.value_or(kIOReturnError);
    }
    RegistryProperties result;
    for (const auto& pair : reply->value("properties", HwsimMessage::array())) {
        // Malformed pairs are skipped and the rest keep the machine's order. The caller's object
        // is assigned only once the whole list is built, so the error returns above leave it
        // untouched.
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) {
            result.emplace_back(pair[0].get<std::string>(), asBytes(pair[1]));
        }
    }
    *properties = std::move(result);
    return kIOReturnSuccess;
}

}  // namespace ordax::platform
