#include "profiling/AtomicFile.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/file_sync/FileSync.hpp"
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

constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace

void write(const std::filesystem::path& path, const std::function<void(const Sink&)>& produce) {
    // A random name, created exclusively, never meets another writer's file.
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += Uuid::random().text();
    name += kTemporarySuffix;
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
    // The bytes reach the disk before the name does: a rename that outlived a power cut
    // must never point at a file whose data was still waiting in the cache.
    if (written) {
        try {
            platform::syncFile(file.get(), path);
        } catch (...) {
            file.reset();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw;
        }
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
    platform::syncDirectory(temporary.parent_path());
}

void write(const std::filesystem::path& path, std::string_view bytes) {
    write(path, [bytes](const Sink& sink) { sink(bytes); });
}

std::optional<std::string> targetOfTemporary(const std::string& name) {
    // "." + target + "." + a UUID, which holds no dot, + ".tmp".
    if (name.size() <= 1 + kTemporarySuffix.size() || name.front() != '.' ||
        !name.ends_with(kTemporarySuffix)) {
        return std::nullopt;
    }
    const std::string inner = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
    const std::size_t dot = inner.rfind('.');
    if (dot == std::string::npos || dot == 0 || !Uuid::fromString(inner.substr(dot + 1))) {
        return std::nullopt;
    }
    return inner.substr(0, dot);
}

void createDirectories(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path level = folder; !level.empty() && !std::filesystem::exists(level);
         level = level.parent_path()) {
        missing.push_back(level);
        if (!level.has_relative_path()) {
            break;
        }
    }
    std::filesystem::create_directories(folder);
    // From the top down, so that each new folder is held by a folder already on the disk.
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        platform::syncDirectory(level->parent_path());
    }
}

}  // namespace ordax::AtomicFile
