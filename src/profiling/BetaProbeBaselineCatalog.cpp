/*
 * Decodes the compiled-in JSON baseline into one shared seed, from which both accessors below
 * read, so the identifier and the probe sets come from the same decoding. A text that fails
 * anywhere yields the empty seed as a whole.
 */
#include "profiling/BetaProbeBaselineCatalog.hpp"

#include "shared/Json.hpp"

namespace ordax::BetaProbeBaselineCatalog {

Seed decodeSeed(std::string_view text) {
    try {
        const Json json = parseJSON(text);
        JsonReader r(json, "BetaProbeBaselineCatalog.Seed");
        Seed seed;
        seed.baselineID = r.text("baselineID");
        // Refers into seed, so a throw at a later key discards the lists already filled and no
        // half-read baseline gets out.
        BetaProbeCensusSnapshot& s = seed.snapshot;
        // The lists are taken as they stand, without sorting them again.
        s.machineSnapshotKeys = r.texts("machineSnapshotKeys");
        s.experimentalProbeSnapshotKeys = r.texts("experimentalProbeSnapshotKeys");
        s.probePayloadTopLevelKeys = r.texts("probePayloadTopLevelKeys");
        s.fieldAvailabilityTrueKeys = r.texts("fieldAvailabilityTrueKeys");
        s.powerManagementTrueKeys = r.texts("powerManagementTrueKeys");
        s.systemThermalWarningValues = r.texts("systemThermalWarningValues");
        s.performanceWarningCodes = r.integers("performanceWarningCodes");
        s.lostPerformanceReasons = r.texts("lostPerformanceReasons");
        s.rawPowerChannelNames = r.texts("rawPowerChannelNames");
        s.rawIOReportTemperatureKeys = r.texts("rawIOReportTemperatureKeys");
        s.rawSMCTemperatureKeys = r.texts("rawSMCTemperatureKeys");
        return seed;
    } catch (const std::exception&) {
        return Seed::empty();
    }
}

const Seed& seed() {
    // The language runs this initialisation once, with other threads waiting for it, and the
    // references returned stay valid until the program ends.
    static const Seed decoded = decodeSeed(embeddedText());
    return decoded;
}

const std::string& baselineID() {
    return seed().baselineID;
}

const BetaProbeCensusSnapshot& snapshot() {
    return seed().snapshot;
}

}  // namespace ordax::BetaProbeBaselineCatalog
