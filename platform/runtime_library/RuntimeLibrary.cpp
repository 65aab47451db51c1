/*
 * Wraps a dynamic library handle in a move-only owner that closes it at the end of its life,
 * unless the handle was moved away or given up first. A null handle marks an owner with nothing to
 * close.
 */
#include "platform/runtime_library/RuntimeLibrary.hpp"

#include <utility>

#include <dlfcn.h>

namespace ordax::platform {

std::optional<RuntimeLibrary> RuntimeLibrary::open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    return RuntimeLibrary(handle);
}

RuntimeLibrary::RuntimeLibrary(RuntimeLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

RuntimeLibrary& RuntimeLibrary::operator=(RuntimeLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

RuntimeLibrary::~RuntimeLibrary() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

void* RuntimeLibrary::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

// Lookups through this object end here too: symbol() returns nullptr afterwards, so fetch the
// needed addresses first.
void RuntimeLibrary::keepLoaded() {
    // The system keeps the library for as long as one handle to it stays open.
    handle_ = nullptr;
}

}  // namespace ordax::platform
