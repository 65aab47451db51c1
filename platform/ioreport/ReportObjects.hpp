#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ioreport/IOReport.hpp"

// The layout behind OrdaxRef, shared by the library and its callers. Objects
// are destroyed through their virtual destructor, so whichever side releases
// the last reference runs the code of the side that made the object.
struct OrdaxObject {
    enum class Kind : std::uint8_t { text, array, dictionary, channel, subscription };

    explicit OrdaxObject(Kind kind) : kind(kind) {}
    virtual ~OrdaxObject() = default;
    OrdaxObject(const OrdaxObject&) = delete;
    OrdaxObject& operator=(const OrdaxObject&) = delete;

    const Kind kind;
    std::atomic<std::int32_t> references{1};
};

namespace ordax::platform::report {

struct Text final : OrdaxObject {
    explicit Text(std::string value) : OrdaxObject(Kind::text), value(std::move(value)) {}
    std::string value;
};

// Holds one reference to each element.
struct Array final : OrdaxObject {
    Array() : OrdaxObject(Kind::array) {}
    ~Array() override;
    void append(OrdaxRef value);  // retains
    std::vector<OrdaxRef> values;
};

// Holds one reference to each value; keys are unique, in insertion order.
struct Dictionary final : OrdaxObject {
    Dictionary() : OrdaxObject(Kind::dictionary) {}
    ~Dictionary() override;
    std::vector<std::pair<std::string, OrdaxRef>> entries;
};

// The object when it is of that kind, else null.
template <typename T>
T* as(OrdaxRef object, OrdaxObject::Kind kind) {
    return object != nullptr && object->kind == kind ? static_cast<T*>(object) : nullptr;
}
inline Text* asText(OrdaxRef object) {
    return as<Text>(object, OrdaxObject::Kind::text);
}
inline Array* asArray(OrdaxRef object) {
    return as<Array>(object, OrdaxObject::Kind::array);
}
inline Dictionary* asDictionary(OrdaxRef object) {
    return as<Dictionary>(object, OrdaxObject::Kind::dictionary);
}

// The key under which a channel set or samples dictionary holds its channels.
inline constexpr const char* kChannelsKey = "IOReportChannels";

}  // namespace ordax::platform::report
