/*
 * Keeps one small JSON file per pending capture in a folder and reads those files back with
 * suspicion, since their content may be damaged or edited. Writing turns an entry into JSON and
 * hands it to the atomic file helper under a name built from the run id. Reading goes the other
 * way: the name yields the id, the file is checked for kind and size, and the text must then agree
 * with that id. A refusal travels as a private exception, which a single lookup turns into absence
 * and a full scan turns into a reported item.
 */
#include "profiling/CaptureExportJournal.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "profiling/AtomicFile.hpp"
#include "shared/Json.hpp"

namespace ordax {

namespace {

constexpr std::string_view kEntryPrefix = "run-";
constexpr std::string_view kEntrySuffix = ".json";
// An entry is a few hundred bytes; anything much larger is not one of ours.
constexpr std::uintmax_t kLargestEntryBytes = 64 * 1024;

// The run id an entry's file name gives: "run-<id>.json", nothing else.
std::optional<std::int64_t> runIDOfName(const std::string& name) {
    // The length test demands at least one character between prefix and suffix, so "run-.json"
    // gives no id.
    if (!name.starts_with(kEntryPrefix) || !name.ends_with(kEntrySuffix) ||
        name.size() <= kEntryPrefix.size() + kEntrySuffix.size()) {
        return std::nullopt;
    }
    const char* first = name.data() + kEntryPrefix.size();
    const char* last = name.data() + name.size() - kEntrySuffix.size();
    std::int64_t runID = 0;
    const auto [end, error] = std::from_chars(first, last, runID);
    // The number must fill the whole gap: "run-12.json" gives 12, while "run-12a.json" stops at
    // the "a" and is refused. An id too large for 64 bits sets the error.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return runID;
}

// A file of the export folder itself: no separator, nothing that climbs out.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Why an entry did not read: the texts name what was found, not what was expected.
struct Unreadable {
    // Not derived from std::exception, so only handlers that name this type, or catch everything,
    // see it; find and scan both do.
    std::string cause;
};

Json encode(const PendingCaptureExport& entry) {
    Json json = Json::object();
    json["runID"] = entry.runID;
    json["packageBundle"] = entry.packageBundle;
    // Absent parts are left out rather than written as null or empty, and decode reads a missing
    // key as absent.
    if (entry.exportFolder) {
        json["exportFolder"] = entry.exportFolder->string();
    }
    if (!entry.files.empty()) {
        Json files = Json::object();
        for (const ExportedFile& file : entry.files) {
            files[file.name] = file.size;
        }
        json["files"] = std::move(files);
    }
    return json;
}

PendingCaptureExport decode(const std::string& text, std::int64_t runID) {
    // With exceptions switched off, malformed text yields a discarded value, which fails the
    // object test below and so ends as Unreadable.
    const Json json = Json::parse(text, nullptr, false);
    // The id inside must equal the one from the file name, so an entry copied to another run's
    // name is refused. The order matters: each key is tested for presence and type before it is
    // read.
    if (!json.is_object() || !json.contains("runID") || !json["runID"].is_number_integer() ||
        json["runID"].get<std::int64_t>() != runID || !json.contains("packageBundle") ||
        !json["packageBundle"].is_boolean()) {
        throw Unreadable{"not a capture export journal entry"};
    }
    PendingCaptureExport entry;
    entry.runID = runID;
    entry.packageBundle = json["packageBundle"].get<bool>();
    // A folder of the wrong type counts as not recorded, whereas one bad item under "files"
    // rejects the whole entry.
    if (json.contains("exportFolder") && json["exportFolder"].is_string()) {
        entry.exportFolder = json["exportFolder"].get<std::string>();
    }
    if (json.contains("files") && json["files"].is_object()) {
        for (const auto& [name, size] : json["files"].items()) {
            // The files are looked for inside the recorded folder, and only there.
            if (!size.is_number_unsigned() || !isPlainFileName(name)) {
                throw Unreadable{"not a capture export journal entry"};
            }
            entry.files.push_back({name, size.get<std::uintmax_t>()});
        }
    }
    return entry;
}

PendingCaptureExport read(const std::filesystem::path& file, std::int64_t runID) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error) {
        throw Unreadable{error.message()};
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw Unreadable{std::filesystem::is_directory(status) ? "a folder, not a file"
                                                               : "not a regular file"};
    }
    // The size is checked before the content is loaded, which bounds the memory a stray file can
    // cost: 65536 bytes still pass, 65537 do not.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        throw Unreadable{error.message()};
    }
    if (size > kLargestEntryBytes) {
        throw Unreadable{"too large for a capture export journal entry"};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw Unreadable{"cannot be opened"};
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw Unreadable{"cannot be read"};
    }
    return decode(text, runID);
}

}  // namespace

CaptureExportJournal::CaptureExportJournal(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::filesystem::path CaptureExportJournal::entryPath(std::int64_t runID) const {
    return folder_ /
           (std::string(kEntryPrefix) + std::to_string(runID) + std::string(kEntrySuffix));
}

void CaptureExportJournal::record(const PendingCaptureExport& entry) {
    AtomicFile::createDirectories(folder_);
    const std::filesystem::path path = entryPath(entry.runID);
    // A folder standing under the entry's name would refuse the rename.
    std::error_code error;
    // The name itself is examined, not what a link points to, so a link is removed here and its
    // target stays untouched.
    const std::filesystem::file_status standing = std::filesystem::symlink_status(path, error);
    if (std::filesystem::exists(standing) && !std::filesystem::is_regular_file(standing)) {
        std::filesystem::remove_all(path);
    }
    AtomicFile::write(path, encode(entry).dump());
}

void CaptureExportJournal::remove(std::int64_t runID) {
    // Removing an entry that does not exist is no error, so callers need not check first; a folder
    // under that name goes with its content.
    std::filesystem::remove_all(entryPath(runID));
}

void CaptureExportJournal::removeInterruptedWrites() {
    std::error_code error;
    // Paths are gathered first and deleted after the walk, so the folder does not change while it
    // is being listed.
    std::vector<std::filesystem::path> leftovers;
    for (std::filesystem::directory_iterator items(folder_, error);
         !error && items != std::filesystem::directory_iterator(); items.increment(error)) {
        const auto target = AtomicFile::targetOfTemporary(items->path().filename().string());
        if (target && runIDOfName(*target) &&
            std::filesystem::is_regular_file(items->symlink_status(error))) {
            leftovers.push_back(items->path());
        }
    }
    // What cannot be removed is only clutter: it is never read as an entry.
    for (const std::filesystem::path& leftover : leftovers) {
        std::filesystem::remove(leftover, error);
    }
}

std::optional<PendingCaptureExport> CaptureExportJournal::find(std::int64_t runID) const {
    const std::filesystem::path path = entryPath(runID);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        return std::nullopt;
    }
    try {
        // An unreadable entry looks the same as a missing one here; scan is the call that tells
        // them apart.
        return read(path, runID);
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

CaptureExportJournalScan CaptureExportJournal::scan() const {
    CaptureExportJournalScan found;
    std::error_code error;
    // A missing folder is the normal state before the first record, so it gives an empty result
    // instead of an unreadable item.
    if (std::filesystem::symlink_status(folder_, error).type() ==
        std::filesystem::file_type::not_found) {
        return found;
    }
    std::filesystem::directory_iterator items(folder_, error);
    if (error) {
        found.unreadable.push_back({folder_, error.message(), std::nullopt});
        return found;
    }
    for (; items != std::filesystem::directory_iterator(); items.increment(error)) {
        const std::filesystem::path path = items->path();
        // Names that do not fit the entry pattern are passed over without a report.
        if (const auto runID = runIDOfName(path.filename().string())) {
            try {
                found.entries.push_back(read(path, *runID));
            } catch (const Unreadable& unreadable) {
                found.unreadable.push_back({path, unreadable.cause, runID});
            }
        }
    }
    // A failed increment turns the iterator into the end iterator and the loop stops, so the error
    // is looked at afterwards. Entries read up to then are kept.
    if (error) {
        found.unreadable.push_back({folder_, error.message(), std::nullopt});
    }
    std::sort(found.entries.begin(), found.entries.end(),
              [](const auto& a, const auto& b) { return a.runID < b.runID; });
    // Directory order is unspecified, so both lists are sorted. This one compares paths as text,
    // which puts "run-10.json" before "run-9.json".
    std::sort(found.unreadable.begin(), found.unreadable.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return found;
}

}  // namespace ordax
