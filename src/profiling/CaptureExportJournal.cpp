#include "profiling/CaptureExportJournal.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "profiling/AtomicFile.hpp"
#include "shared/Json.hpp"

namespace ordax {

namespace {

constexpr std::string_view kEntryPrefix = "run-";
constexpr std::string_view kEntrySuffix = ".json";
// An entry is a few dozen bytes; anything much larger is not one of ours.
constexpr std::uintmax_t kLargestEntryBytes = 64 * 1024;

}  // namespace

CaptureExportJournal::CaptureExportJournal(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::filesystem::path CaptureExportJournal::entryPath(std::int64_t runID) const {
    return folder_ /
           (std::string(kEntryPrefix) + std::to_string(runID) + std::string(kEntrySuffix));
}

void CaptureExportJournal::record(const PendingCaptureExport& entry) {
    AtomicFile::createDirectories(folder_);
    Json json = Json::object();
    json["runID"] = entry.runID;
    json["packageBundle"] = entry.packageBundle;
    if (entry.exportFolder) {
        json["exportFolder"] = entry.exportFolder->string();
    }
    AtomicFile::write(entryPath(entry.runID), json.dump());
}

void CaptureExportJournal::remove(std::int64_t runID) {
    std::filesystem::remove(entryPath(runID));
}

std::optional<PendingCaptureExport> CaptureExportJournal::find(std::int64_t runID) const {
    return read(entryPath(runID));
}

std::optional<PendingCaptureExport> CaptureExportJournal::read(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kLargestEntryBytes) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("runID") || !json["runID"].is_number_integer() ||
        !json.contains("packageBundle") || !json["packageBundle"].is_boolean()) {
        return std::nullopt;
    }
    PendingCaptureExport entry;
    entry.runID = json["runID"].get<std::int64_t>();
    entry.packageBundle = json["packageBundle"].get<bool>();
    if (json.contains("exportFolder") && json["exportFolder"].is_string()) {
        entry.exportFolder = json["exportFolder"].get<std::string>();
    }
    return entry;
}

std::vector<PendingCaptureExport> CaptureExportJournal::pending() const {
    std::vector<PendingCaptureExport> entries;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = item.path().filename().string();
        if (!name.starts_with(kEntryPrefix) || !name.ends_with(kEntrySuffix)) {
            continue;
        }
        if (auto entry = read(item.path())) {
            entries.push_back(*entry);
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.runID < b.runID; });
    return entries;
}

}  // namespace ordax
