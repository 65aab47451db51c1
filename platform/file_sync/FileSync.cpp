/*
 * Pushes a file's contents or a folder's entries to the disk, repeating a sync that a signal
 * interrupts and turning any other failed sync into an exception that names the path.
 */
#include "platform/file_sync/FileSync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ordax::platform {

namespace {

// An error of 0 becomes EIO, so the exception never carries a code that reads as success.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(
        what, path, std::error_code(error != 0 ? error : EIO, std::generic_category()));
}

// A file's data and size are what a reader needs back; fdatasync leaves out only the times.
void syncData(int descriptor, const std::filesystem::path& path) {
    while (::fdatasync(descriptor) != 0) {
        if (errno != EINTR) {
            fail("Could not sync the file", path, errno);
        }
    }
}

class Descriptor {
  public:
    Descriptor(const std::filesystem::path& path, int flags, const char* what)
        : descriptor_(::open(path.c_str(), flags | O_CLOEXEC)) {
        // Throwing here means the destructor never runs, so close is not called with -1.
        if (descriptor_ < 0) {
            fail(what, path, errno);
        }
    }
    ~Descriptor() { ::close(descriptor_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

}  // namespace

void syncFile(std::FILE* stream, const std::filesystem::path& path) {
    // fflush may fail without setting errno; cleared first, that reads as 0 and not as a stale
    // error.
    errno = 0;
    if (std::fflush(stream) != 0) {
        fail("Could not write the file", path, errno);
    }
    syncData(::fileno(stream), path);
}

void syncFile(const std::filesystem::path& path) {
    // Read access is enough: fdatasync works on the file, whichever descriptor wrote the data.
    const Descriptor file(path, O_RDONLY, "Could not open the file to sync it");
    syncData(file.get(), path);
}

void syncDirectory(const std::filesystem::path& folder) {
    // The parent_path of a bare name such as "a.txt" is empty, which open would refuse with
    // ENOENT.
    const Descriptor directory(folder.empty() ? std::filesystem::path(".") : folder,
                               O_RDONLY | O_DIRECTORY, "Could not open the folder to sync it");
    // A folder's entries are metadata, which only fsync carries.
    while (::fsync(directory.get()) != 0) {
        if (errno != EINTR) {
            fail("Could not sync the folder", folder, errno);
        }
    }
}

}  // namespace ordax::platform
