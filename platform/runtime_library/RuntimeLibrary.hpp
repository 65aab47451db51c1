#pragma once

#include <filesystem>
#include <optional>

// Libraries loaded while the program runs, their functions looked up by name. Every
// implementation provides:
//  - opening a library by its path, with its symbols kept to itself (they never satisfy another
//    library's references); nothing when it does not load;
//  - the address of a named symbol, or nullptr when the library has none;
//  - closing the library when its owner goes, unless the owner chose to keep it loaded for the
//    life of the process (addresses looked up in it then stay valid for as long).
namespace ordax::platform {

class RuntimeLibrary {
  public:
    static std::optional<RuntimeLibrary> open(const std::filesystem::path& path);

    RuntimeLibrary(RuntimeLibrary&& other) noexcept;
    RuntimeLibrary& operator=(RuntimeLibrary&& other) noexcept;
    RuntimeLibrary(const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;
    ~RuntimeLibrary();

    void* symbol(const char* name) const;
    void keepLoaded();

  private:
    explicit RuntimeLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace ordax::platform
