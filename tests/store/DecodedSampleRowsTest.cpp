#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/DecodedSampleRows.hpp"

namespace ordax {
namespace {

// Stored texts as a capture may hold them, good and bad, with the top-level keys the probe text
// has when it is a JSON object.
struct Texts {
    std::optional<std::string> fans;
    std::optional<std::string> probes;
    std::vector<std::string> probeKeys;
};

// A whole probe record, and the same with one more key that nobody reads and other sensors.
Texts completeProbes(bool withUnknownKey) {
    ExperimentalTelemetryProbes probes;
    probes.gpuGrantDeficitLevel = 2.5;
    probes.gpuLostPerformanceReason = "cltm";
    probes.rawPowerChannelsW = {{"GPU", 4.5}};
    if (withUnknownKey) {
        probes.rawSMCTemperaturesC = {{"Tg0j", 61}, {"Tp01", 58}};
    }
    Json json = probes;
    if (withUnknownKey) {
        json["futureProbe"] = 1;
    }
    Texts texts{R"([{"fanID":1,"actualRPM":2400,"maxRPM":6000},{"fanID":0,"targetRPM":1800}])",
                json.dump(),
                {}};
    for (const auto& [key, _] : json.items()) {
        texts.probeKeys.push_back(key);
    }
    return texts;
}

const std::vector<Texts>& variants() {
    static const std::vector<Texts> all = {
        completeProbes(false),
        // Unusable fan values, and a probe record that names a key nobody reads.
        [] {
            Texts texts = completeProbes(true);
            texts.fans = R"([{"fanID":0,"actualRPM":-1,"targetRPM":0},{"fanID":2,"maxRPM":5200}])";
            return texts;
        }(),
        // An object whose values do not decode: its keys count, its record and its maps' keys
        // do not.
        {R"([])", R"({"gpuCLTMLevel":"high","zeta":[1,2]})", {"gpuCLTMLevel", "zeta"}},
        {std::nullopt,
         R"({"rawIOReportTemperaturesC":{"refused":1},"gpuCLTMLevel":"high"})",
         {"gpuCLTMLevel", "rawIOReportTemperaturesC"}},
        // Not JSON at all, and JSON that is no object.
        {R"([{"fanID":)", R"({"gpuCLTMLevel":)", {}},
        {R"({"fanID":0})", R"([{"gpuCLTMLevel":1}])", {}},
        {std::nullopt, R"(   )", {}},
        {std::nullopt, std::nullopt, {}},
    };
    return all;
}

PersistedSampleRow row(std::size_t index) {
    const Texts& texts = variants()[index % variants().size()];
    PersistedSampleRow row;
    row.ts = 1'774'405'473.0 + 0.25 * static_cast<double>(index);
    row.fan0RPM = 1100 + static_cast<double>(index % 5);
    row.fan1MaxRPM = 5900;
    row.fansJSON = texts.fans;
    row.experimentalProbesJSON = texts.probes;
    return row;
}

// Each run is read as the rows' own readers read it, row by row, whether it is decoded in one
// part or in several.
TEST(DecodedSampleRowsTest, EveryRowReadsAsItsOwnReadersReadIt) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3 * 4096 + 5}}) {
        std::vector<PersistedSampleRow> rows;
        for (std::size_t i = 0; i < count; ++i) {
            rows.push_back(row(i));
        }
        const DecodedSampleRows decoded = DecodedSampleRows::of(rows);
        std::array<std::set<std::string>, RawProbeMapKeys::kMapCount> mapKeys;
        ASSERT_EQ(decoded.fans.size(), count);
        ASSERT_EQ(decoded.samples.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const TelemetrySample expected = rows[i].telemetrySample();
            const TelemetrySample& sample = decoded.samples[i];
            ASSERT_EQ(decoded.fans[i], SampleRowFans::recordedFanSamples(rows[i])) << "row " << i;
            ASSERT_EQ(sample.timestamp, expected.timestamp) << "row " << i;
            ASSERT_EQ(sample.fanActualRPM, expected.fanActualRPM) << "row " << i;
            ASSERT_EQ(sample.fanTargetRPM, expected.fanTargetRPM) << "row " << i;
            ASSERT_EQ(sample.fanMaxRPM, expected.fanMaxRPM) << "row " << i;
            ASSERT_EQ(sample.experimentalProbes.has_value(),
                      expected.experimentalProbes.has_value())
                << "row " << i;
            if (expected.experimentalProbes) {
                ASSERT_EQ(*sample.experimentalProbes,
                          expected.experimentalProbes->droppingRawProbeMaps())
                    << "row " << i;
                const ExperimentalTelemetryProbes& probes = *expected.experimentalProbes;
                const std::pair<std::size_t, const std::map<std::string, double>*> maps[] = {
                    {RawProbeMapKeys::kPowerChannels, &probes.rawPowerChannelsW},
                    {RawProbeMapKeys::kIOReportTemperatures, &probes.rawIOReportTemperaturesC},
                    {RawProbeMapKeys::kSMCTemperatures, &probes.rawSMCTemperaturesC}};
                for (const auto& [index, map] : maps) {
                    for (const auto& [key, _] : *map) {
                        mapKeys[index].insert(key);
                    }
                }
            }
        }
        if (count > 0) {
            EXPECT_TRUE(decoded.samples[0].experimentalProbes) << "a whole record decodes";
        }
        std::set<std::string> keys;
        for (std::size_t i = 0; i < count && i < variants().size(); ++i) {
            keys.insert(variants()[i].probeKeys.begin(), variants()[i].probeKeys.end());
        }
        EXPECT_EQ(decoded.probePayloadTopLevelKeys,
                  std::vector<std::string>(keys.begin(), keys.end()))
            << count << " rows";
        for (std::size_t map = 0; map < RawProbeMapKeys::kMapCount; ++map) {
            EXPECT_EQ(decoded.rawProbeMapKeys[map],
                      std::vector<std::string>(mapKeys[map].begin(), mapKeys[map].end()))
                << count << " rows, map " << map;
        }
    }
}

}  // namespace
}  // namespace ordax
