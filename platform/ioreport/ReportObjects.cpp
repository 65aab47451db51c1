/*
 * Implements reference-counted text, arrays and dictionaries behind a C interface. A created
 * object starts with one reference that belongs to the caller; containers add their own reference
 * to what they store and drop it when destroyed, so the last release of a container can cascade
 * through its contents. Lookups return the stored pointer without adding a reference, so a caller
 * that wants to outlive the container must retain it.
 */
#include "platform/ioreport/ReportObjects.hpp"

#include <cstring>

namespace ordax::platform::report {

Array::~Array() {
    for (OrdaxRef value : values) {
        OrdaxRelease(value);
    }
}

void Array::append(OrdaxRef value) {
    values.push_back(OrdaxRetain(value));
}

Dictionary::~Dictionary() {
    for (auto& entry : entries) {
        OrdaxRelease(entry.second);
    }
}

}  // namespace ordax::platform::report

using namespace ordax::platform::report;

extern "C" {

OrdaxRef OrdaxRetain(OrdaxRef object) {
    if (object != nullptr) {
        // Relaxed order is enough here: the caller already holds a reference, which keeps the
        // object alive.
        object->references.fetch_add(1, std::memory_order_relaxed);
    }
    return object;
}

void OrdaxRelease(OrdaxRef object) {
    // fetch_sub returns the count from before the subtraction, so 1 means this was the last
    // reference. The acquire-release order makes writes by threads that released earlier visible
    // before the delete.
    if (object != nullptr && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

OrdaxStringRef OrdaxStringCreate(const char* utf8) {
    return utf8 == nullptr ? nullptr : new Text(utf8);
}

int OrdaxStringGetCString(OrdaxStringRef string, char* buffer, int64_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    const Text* text = asText(string);
    // The size must stay below the capacity to leave room for the terminating zero: 5 bytes of
    // text need a capacity of 6. On failure the buffer holds an empty string.
    if (text == nullptr || static_cast<int64_t>(text->value.size()) >= capacity) {
        return 0;
    }
    std::memcpy(buffer, text->value.c_str(), text->value.size() + 1);
    return 1;
}

int64_t OrdaxArrayGetCount(OrdaxArrayRef array) {
    const Array* a = asArray(array);
    return a == nullptr ? 0 : static_cast<int64_t>(a->values.size());
}

OrdaxRef OrdaxArrayGetValueAtIndex(OrdaxArrayRef array, int64_t index) {
    const Array* a = asArray(array);
    if (a == nullptr || index < 0 || index >= static_cast<int64_t>(a->values.size())) {
        return nullptr;
    }
    return a->values[static_cast<std::size_t>(index)];
}

OrdaxDictionaryRef OrdaxDictionaryCreate(void) {
    return new Dictionary();
}

int64_t OrdaxDictionaryGetCount(OrdaxDictionaryRef dictionary) {
    const Dictionary* d = asDictionary(dictionary);
    return d == nullptr ? 0 : static_cast<int64_t>(d->entries.size());
}

OrdaxRef OrdaxDictionaryGetValue(OrdaxDictionaryRef dictionary, const char* key) {
    const Dictionary* d = asDictionary(dictionary);
    if (d == nullptr || key == nullptr) {
        return nullptr;
    }
    for (const auto& entry : d->entries) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return nullptr;
}

void OrdaxDictionarySetValue(OrdaxDictionaryRef dictionary, const char* key, OrdaxRef value) {
    Dictionary* d = asDictionary(dictionary);
    if (d == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    // Retained before the old value is released: when both are the same object, releasing first
    // could destroy it while it is being stored.
    OrdaxRetain(value);
    for (auto& entry : d->entries) {
        if (entry.first == key) {
            OrdaxRelease(entry.second);
            entry.second = value;
            return;
        }
    }
    d->entries.emplace_back(key, value);
}

OrdaxDictionaryRef OrdaxDictionaryCreateMutableCopy(int64_t capacity, OrdaxDictionaryRef source) {
    const Dictionary* d = asDictionary(source);
    if (d == nullptr) {
        return nullptr;
    }
    auto* copy = new Dictionary();
    // The capacity is only a hint; the copy holds exactly the source's entries.
    (void)capacity;
    copy->entries.reserve(d->entries.size());
    for (const auto& entry : d->entries) {
        // A shallow copy: both dictionaries share the values, each through its own reference, so
        // replacing an entry in one leaves the other as it was.
        copy->entries.emplace_back(entry.first, OrdaxRetain(entry.second));
    }
    return copy;
}

}  // extern "C"
