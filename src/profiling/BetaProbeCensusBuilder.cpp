/*
 * Sets what one run's rows and machine snapshot show of the probes against a baseline, and renders
 * the result twice. The observed sets are gathered first, then subtracted from the baseline and
 * the baseline from them, and the finished report goes to a JSON and a Markdown renderer. A single
 * walk over the sets, forEachSet, drives the subtraction and both renderers, so they cover the
 * same sets in the same order. Nothing is kept between calls.
 */
#include "profiling/BetaProbeCensusBuilder.hpp"

#include <algorithm>
#include <set>

#include "profiling/ExportJSON.hpp"
#include "profiling/Iso8601.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax::BetaProbeCensusBuilder {

namespace {

// Applies to a preview line of the Markdown summary; the JSON report carries the full lists. A set
// of 30 values shows twelve and then "(+18 more)".
constexpr std::size_t kPreviewItems = 12;

// One set of the census: its JSON key and its Markdown label, which differ for
// the IOReport temperatures, and whether the coverage table lists it.
struct SetDescription {
    std::string_view jsonKey;
    std::string_view label;
    // Turned off for the performance warning codes alone, which still appear in the JSON and in
    // the preview lines.
    bool inCoverageTable = true;
};

using Texts = std::vector<std::string>;
using Codes = std::vector<std::int64_t>;

// Calls visit(description, list) for each of the eleven sets of every snapshot
// given, in field order.
template <class Visit, class... Snapshots>
void forEachSet(Visit visit, Snapshots&... snapshots) {
    using S = BetaProbeCensusSnapshot;
    // The pack expansion picks the same field out of each snapshot given, so visit receives
    // matching lists side by side, in the order of the arguments. Constness follows the snapshot:
    // lists of a const one are read-only, those of others can be assigned. The visitor has to be
    // generic, because one of the lists holds integers. A set left out of this walk would be
    // absent from the differences, the JSON and the Markdown.
    visit(SetDescription{"machine_snapshot_keys", "machine_snapshot_keys"},
          snapshots.*(&S::machineSnapshotKeys)...);
    visit(SetDescription{"experimental_probe_snapshot_keys", "experimental_probe_snapshot_keys"},
          snapshots.*(&S::experimentalProbeSnapshotKeys)...);
    visit(SetDescription{"probe_payload_top_level_keys", "probe_payload_top_level_keys"},
          snapshots.*(&S::probePayloadTopLevelKeys)...);
    visit(SetDescription{"field_availability_true_keys", "field_availability_true_keys"},
          snapshots.*(&S::fieldAvailabilityTrueKeys)...);
    visit(SetDescription{"power_management_true_keys", "power_management_true_keys"},
          snapshots.*(&S::powerManagementTrueKeys)...);
    visit(SetDescription{"system_thermal_warning_values", "system_thermal_warning_values"},
          snapshots.*(&S::systemThermalWarningValues)...);
    visit(SetDescription{"performance_warning_codes", "performance_warning_codes", false},
          snapshots.*(&S::performanceWarningCodes)...);
    visit(SetDescription{"lost_performance_reasons", "lost_performance_reasons"},
          snapshots.*(&S::lostPerformanceReasons)...);
    visit(SetDescription{"raw_power_channel_names", "raw_power_channel_names"},
          snapshots.*(&S::rawPowerChannelNames)...);
    visit(SetDescription{"raw_io_report_temperature_keys", "raw_ioreport_temperature_keys"},
          snapshots.*(&S::rawIOReportTemperatureKeys)...);
    visit(SetDescription{"raw_smc_temperature_keys", "raw_smc_temperature_keys"},
          snapshots.*(&S::rawSMCTemperatureKeys)...);
}

Texts asTexts(const Texts& values) {
    return values;
}

// Keeps the order of the numbers, so 9 stays before 10, where sorting the texts would put "10"
// first. The overload above lets previewLines treat both kinds of list alike.
Texts asTexts(const Codes& values) {
    Texts texts;
    for (std::int64_t value : values) {
        texts.push_back(std::to_string(value));
    }
    return texts;
}

// The sorted top-level keys of a record's JSON form; none when it cannot be encoded.
template <class Record>
Texts topLevelKeys(const Record& record) {
    // Goes through the encoded text and back, so the keys are those that the record really writes.
    // A failure in either direction empties this one set and leaves the rest of the census intact.
    try {
        const Json json = parseJSON(encodeJSONText(record));
        if (!json.is_object()) {
            return {};
        }
        // The set fixes the order and uniqueness that the snapshot promises, whatever order the
        // parsed object iterates in.
        std::set<std::string> keys;
        for (const auto& [key, _] : json.items()) {
            keys.insert(key);
        }
        return {keys.begin(), keys.end()};
    } catch (const std::exception&) {
        return {};
    }
}

template <class Record>
Texts trueKeysOf(const Record& record) {
    try {
        // The conversion to Json can throw as well as the search, so it stands inside the try, and
        // a failure costs just this set.
        return trueBooleanKeys(Json(record));
    } catch (const std::exception&) {
        return {};
    }
}

// Collects the keys of a JSON text's top-level object without building the
// document; a text that is not JSON, or whose top level is no object, gives none.
class TopLevelKeys final : public nlohmann::json_sax<Json> {
  public:
    // Keys gathered before a syntax error are dropped with the collector, because sax_parse then
    // returns false: a text cut off after {"a":1, gives none, although "a" was already seen. The
    // second test turns away arrays and bare values, which parse well but have no top-level keys.
    static std::vector<std::string> of(std::string_view text) {
        TopLevelKeys collector;
        if (!Json::sax_parse(text, &collector) || !collector.topIsObject_) {
            return {};
        }
        // The move is needed, since a member of a local object is not moved implicitly on return
        // and would be copied.
        return std::move(collector.keys_);
    }

    // Returning true tells the parser to go on. Values are ignored here and in the handlers that
    // follow, as the collector needs nothing but keys and nesting.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Depth 1 is the inside of the outermost container. In {"a":{"b":1}} the key "a" arrives
        // at depth 1 and is kept, while "b" arrives at depth 2 and is passed over. An array of
        // objects adds no keys either, as theirs start at depth 2.
        if (depth_ == 1) {
            keys_.push_back(std::move(name));
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false ends the parse and becomes the result of sax_parse, so bad JSON is
        // reported without an exception.
        return false;
    }

  private:
    bool open(bool object) {
        // The depth is compared before it is raised, so the outermost container alone decides
        // topIsObject_. A bare value such as 5 opens no container and leaves the flag false.
        if (depth_++ == 0) {
            topIsObject_ = object;
        }
        return true;
    }
    bool close() {
        // The parser reports an end just for a container it has opened, so the unsigned count does
        // not drop below zero.
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool topIsObject_ = false;
    std::vector<std::string> keys_;
};

Json snapshotJSON(const BetaProbeCensusSnapshot& snapshot) {
    // Starting from an object and assigning each list, empty ones included, means a set without
    // values appears as an empty array and its key is still present.
    Json json = Json::object();
    forEachSet(
        [&](const SetDescription& set, const auto& list) { json[std::string(set.jsonKey)] = list; },
        snapshot);
    return json;
}

}  // namespace

std::vector<std::string> trueBooleanKeys(const Json& encoded) {
    std::set<std::string> keys;
    if (encoded.is_object()) {
        for (const auto& [key, value] : encoded.items()) {
            // The type is checked first because get<bool> throws on other types. From
            // {"a":true,"b":1,"c":false} only "a" is taken: the number 1 does not count as true.
            if (value.is_boolean() && value.get<bool>()) {
                keys.insert(key);
            }
        }
    }
    return {keys.begin(), keys.end()};
}

std::vector<std::string> normalizedStrings(const std::vector<std::string>& texts) {
    std::set<std::string> kept;
    for (const auto& text : texts) {
        // Trimming comes before the insertion, so texts that differ just in surrounding white
        // space, such as "x" and " x", fall together into one entry.
        std::string trimmed = trimmingWhitespaceAndNewlines(text);
        if (!trimmed.empty()) {
            kept.insert(std::move(trimmed));
        }
    }
    return {kept.begin(), kept.end()};
}

std::int64_t rowsWithProbePayload(const std::vector<PersistedSampleRow>& rows) {
    return std::ranges::count_if(rows, &PersistedSampleRow::hasProbePayload);
}

std::vector<std::string> probePayloadTopLevelKeys(const std::vector<PersistedSampleRow>& rows) {
    std::set<std::string> payloadKeys;
    for (const auto& row : rows) {
        // The result is the union over the rows: payloads with keys a, b and b, c give a, b, c. A
        // row without a payload, or with one that does not parse to an object, adds nothing and
        // does not disturb the others.
        if (!row.experimentalProbesJSON) {
            continue;
        }
        for (auto& key : TopLevelKeys::of(*row.experimentalProbesJSON)) {
            payloadKeys.insert(std::move(key));
        }
    }
    return {payloadKeys.begin(), payloadKeys.end()};
}

namespace {

BetaProbeCensusSnapshot observedWithPayloadKeys(std::vector<std::string> payloadKeys,
                                                const ExportedMachineSnapshot& machineSnapshot) {
    BetaProbeCensusSnapshot observed;
    observed.machineSnapshotKeys = topLevelKeys(machineSnapshot);
    observed.experimentalProbeSnapshotKeys = topLevelKeys(machineSnapshot.experimentalProbes);
    // Taken over as given, unlike the other sets, which are sorted and made distinct on the way
    // in. A caller that passes its own keys must therefore supply them sorted and without
    // duplicates, as probePayloadTopLevelKeys does.
    observed.probePayloadTopLevelKeys = std::move(payloadKeys);

    const auto& support = machineSnapshot.powerManagementSupport;
    const auto& probes = machineSnapshot.experimentalProbes;
    observed.fieldAvailabilityTrueKeys = trueKeysOf(machineSnapshot.fieldAvailability);
    observed.powerManagementTrueKeys = trueKeysOf(support);
    observed.systemThermalWarningValues =
        normalizedStrings(support.systemThermalWarningValuesObserved);
    // Sorts by number and removes duplicates, so 5, 2, 5 becomes 2, 5.
    const std::set<std::int64_t> codes(support.performanceWarningCodesObserved.begin(),
                                       support.performanceWarningCodesObserved.end());
    observed.performanceWarningCodes.assign(codes.begin(), codes.end());
    observed.lostPerformanceReasons = normalizedStrings(probes.lostPerformanceReasonsObserved);
    observed.rawPowerChannelNames = normalizedStrings(probes.rawPowerChannelNamesObserved);
    observed.rawIOReportTemperatureKeys =
        normalizedStrings(probes.rawIOReportTemperatureKeysObserved);
    observed.rawSMCTemperatureKeys = normalizedStrings(probes.rawSMCTemperatureKeysObserved);
    return observed;
}

BetaProbeCensusReport reportWithPayloadKeys(const ProfilingRunRecord& run,
                                            const std::vector<PersistedSampleRow>& rows,
                                            std::vector<std::string> payloadKeys,
                                            const ExportedMachineSnapshot& machineSnapshot,
                                            Date generatedAt,
                                            const BetaProbeBaselineCatalog::Seed& baseline) {
    BetaProbeCensusReport census;
    census.baselineID = baseline.baselineID;
    census.generatedAt = Iso8601::withMilliseconds(generatedAt);
    // Filled by position, so the values must follow the field order of BetaProbeRunContext. Four
    // of the five are strings, and a swap among them would still compile.
    census.run = {run.id, std::string(toString(run.scenario)), std::string(toString(run.mode)),
                  run.modelID, run.modelSource};
    // The cast is required: braces do not allow the narrowing from an unsigned size to a signed
    // count.
    census.sampleCounts = {static_cast<std::int64_t>(rows.size()), rowsWithProbePayload(rows)};
    census.observed = observedWithPayloadKeys(std::move(payloadKeys), machineSnapshot);
    // Must run after observed is filled, since it reads those lists. With a baseline of a, b and
    // observed values b, c, the missing set becomes a and the new set c. Against the empty seed
    // nothing is missing and everything observed is new.
    forEachSet(
        [](const SetDescription&, const auto& base, const auto& seen, auto& missing, auto& fresh) {
            missing = BetaProbeCensusSnapshot::sortedDifference(base, seen);
            fresh = BetaProbeCensusSnapshot::sortedDifference(seen, base);
        },
        baseline.snapshot, census.observed, census.missingVsBaseline, census.newOnTester);
    return census;
}

}  // namespace

BetaProbeCensusSnapshot observedSnapshot(const std::vector<PersistedSampleRow>& rows,
                                         const ExportedMachineSnapshot& machineSnapshot) {
    return observedWithPayloadKeys(probePayloadTopLevelKeys(rows), machineSnapshot);
}

BetaProbeCensusReport report(const ProfilingRunRecord& run,
                             const std::vector<PersistedSampleRow>& rows,
                             const ExportedMachineSnapshot& machineSnapshot, Date generatedAt,
                             const BetaProbeBaselineCatalog::Seed& baseline) {
    return reportWithPayloadKeys(run, rows, probePayloadTopLevelKeys(rows), machineSnapshot,
                                 generatedAt, baseline);
}

Json reportJSON(const BetaProbeCensusReport& r) {
    // The library turns a braced list into an object when its elements are all pairs that begin
    // with a string. An entry of another shape would make the enclosing list an array.
    return Json{
        {"schema_version", r.schemaVersion},
        {"baseline_id", r.baselineID},
        {"generated_at", r.generatedAt},
        {"run",
         {{"id", r.run.id},
          {"scenario", r.run.scenario},
          {"mode", r.run.mode},
          {"model_id", r.run.modelID},
          {"model_source", r.run.modelSource}}},
        {"sample_counts",
         {{"total_samples", r.sampleCounts.totalSamples},
          {"samples_with_probe_payload", r.sampleCounts.samplesWithProbePayload}}},
        {"observed", snapshotJSON(r.observed)},
        {"missing_vs_baseline", snapshotJSON(r.missingVsBaseline)},
        {"new_on_tester", snapshotJSON(r.newOnTester)},
    };
}

BetaProbeCensusArtifacts build(const ProfilingRunRecord& run,
                               const std::vector<PersistedSampleRow>& rows,
                               const ExportedMachineSnapshot& machineSnapshot, Date generatedAt,
                               const BetaProbeBaselineCatalog::Seed& baseline) {
    // The third argument selects the overload: passing the key list here leads to the version
    // below, not back into this one.
    return build(run, rows, probePayloadTopLevelKeys(rows), machineSnapshot, generatedAt, baseline);
}

BetaProbeCensusArtifacts build(const ProfilingRunRecord& run,
                               const std::vector<PersistedSampleRow>& rows,
                               std::vector<std::string> payloadKeys,
                               const ExportedMachineSnapshot& machineSnapshot, Date generatedAt,
                               const BetaProbeBaselineCatalog::Seed& baseline) {
    // The keys should come from the same rows, because the sample counts are still taken from rows
    // and nothing compares the two. Both outputs are then rendered from this one report, so they
    // agree on its time and its sets.
    const BetaProbeCensusReport census = reportWithPayloadKeys(
        run, rows, std::move(payloadKeys), machineSnapshot, generatedAt, baseline);
    return {ExportJSON::encode(reportJSON(census)), markdownSummary(census)};
}

// With the label "new.x", the values a, b, c and a limit of 2, the line reads "- new.x: a, b (+1
// more)". An empty list reads "none", so it can't be mistaken for a line cut short.
std::string previewLine(std::string_view label, const std::vector<std::string>& values,
                        std::size_t maxItems) {
    std::string line = "- " + std::string(label) + ": ";
    if (values.empty()) {
        return line + "none";
    }
    const std::size_t shown = std::min(values.size(), maxItems);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            line += ", ";
        }
        line += values[i];
    }
    // The comparison also keeps the unsigned subtraction from wrapping and leaves out the suffix
    // when the whole list was shown.
    if (shown < values.size()) {
        line += " (+" + std::to_string(values.size() - shown) + " more)";
    }
    return line;
}

std::vector<std::string> previewLines(std::string_view titlePrefix,
                                      const BetaProbeCensusSnapshot& snapshot) {
    std::vector<std::string> lines;
    forEachSet(
        [&](const SetDescription& set, const auto& list) {
            // The prefix tells apart the lines of the missing and the new section, which otherwise
            // use the same labels.
            lines.push_back(previewLine(std::string(titlePrefix) + "." + std::string(set.label),
                                        asTexts(list), kPreviewItems));
        },
        snapshot);
    return lines;
}

std::string markdownSummary(const BetaProbeCensusReport& r) {
    // Wrapped in std::string where it is used below, as a string and a string_view can't be joined
    // with plus here.
    constexpr std::string_view dot = " \u00B7 ";
    std::vector<std::string> lines = {
        "# Beta Probe Census",
        "",
        "- Baseline: " + r.baselineID,
        "- Generated: " + r.generatedAt,
        "- Run: #" + std::to_string(r.run.id) + std::string(dot) + r.run.scenario +
            std::string(dot) + r.run.mode,
        "- Model: " + r.run.modelID + " (" + r.run.modelSource + ")",
        "- Samples: " + std::to_string(r.sampleCounts.totalSamples) + " total, " +
            std::to_string(r.sampleCounts.samplesWithProbePayload) + " with probe payload",
        "",
        "## Set Coverage",
        "| Set | Observed | Missing vs baseline | New on tester |",
        "| --- | ---: | ---: | ---: |",
    };
    // The three snapshots must be passed in the order of the visitor's parameters and of the
    // table's columns. Their lists have the same types, so an exchange would compile and put
    // counts under the wrong heading.
    forEachSet(
        [&](const SetDescription& set, const auto& observed, const auto& missing,
            const auto& fresh) {
            if (set.inCoverageTable) {
                lines.push_back("| " + std::string(set.label) + " | " +
                                std::to_string(observed.size()) + " | " +
                                std::to_string(missing.size()) + " | " +
                                std::to_string(fresh.size()) + " |");
            }
        },
        r.observed, r.missingVsBaseline, r.newOnTester);
    // The empty line closes the table, so that the heading is not read as part of it.
    lines.emplace_back("");
    lines.emplace_back("## Missing vs Baseline");
    // The loop keeps the returned vector alive until it ends, so its lines can be moved out
    // instead of copied.
    for (auto& line : previewLines("missing", r.missingVsBaseline)) {
        lines.push_back(std::move(line));
    }
    lines.emplace_back("");
    lines.emplace_back("## New On Tester");
    for (auto& line : previewLines("new", r.newOnTester)) {
        lines.push_back(std::move(line));
    }

    std::string text;
    // The line end is added after each entry, the last included, so the text finishes with one.
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace ordax::BetaProbeCensusBuilder
