#include "profiling/AtomicFile.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "shared/Uuid.hpp"

namespace ordax::AtomicFile {

namespace {

// A C library call that failed without saying why counts as an input/output error.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(
        what, path, std::error_code(error != 0 ? error : EIO, std::generic_category()));
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void write(const std::filesystem::path& path, std::string_view bytes) {
    write(path, [bytes](const Sink& sink) { sink(bytes); });
}

void write(const std::filesystem::path& path, const std::function<void(const Sink&)>& produce) {
    // A random name, created exclusively, never meets another writer's file.
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += Uuid::random().text();
    name += ".tmp";
    const std::filesystem::path temporary = path.parent_path() / name;
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wbx"));
    if (!file) {
        fail("Could not create the file", path, errno);
    }
    // After the first failed piece nothing more is written; the failure is reported at the end.
    bool written = true;
    int writeError = 0;
    const Sink sink = [&](std::string_view bytes) {
        if (written && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            written = false;
            writeError = errno;
        }
    };
    try {
        produce(sink);
    } catch (...) {
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    if (written) {
        written = std::fflush(file.get()) == 0;
        writeError = errno;
    }
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        const int error = written ? errno : writeError;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        fail("Could not write the file", path, error);
    }
    std::error_code renamed;
    std::filesystem::rename(temporary, path, renamed);
    if (renamed) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::filesystem::filesystem_error("Could not replace the file", path, renamed);
    }
}

}  // namespace ordax::AtomicFile
