/*
 * Checks how a calibration record is turned into JSON and back, and when two records count as
 * equal. Tests on the whole record start from learntCalibration(), which sets the optional clocks,
 * and then change or erase single values so that a failure points at one field. The record, its
 * cpu part and its trust part refuse missing or mistyped values with JSONDecodingError, whereas
 * the gpu part fills absent keys with defaults. On the way out, clocks that are not finite raise
 * JSONEncodingError.
 */
#include <gtest/gtest.h>

#include <limits>

#include "shared/HardwareCapabilityCalibration.hpp"

namespace ordax {
namespace {

// The fractions .5, .25 and .125 have exact binary forms, so comparisons after a round trip need
// no tolerance. The cpu and gpu evidence counts differ (4 and 7), so reading one in place of the
// other would show.
HardwareCapabilityCalibration learntCalibration() {
    HardwareCapabilityCalibration c;
    c.sourceSignature = "Mac14,6|gpu-max:1398";
    c.modelIdentifier = "Mac14,6";
    // Filled by position: the last value is the evidence count, which the JSON test reads back as
    // 4.
    c.cpu = {1200.5, 3228, 4};
    c.gpu.hardwareMaxFreqMHz = 1398;
    c.gpu.frequencyTableMHz = {389, 648, 1398};
    c.gpu.observedLowActiveMHz = 389;
    c.gpu.learnedHighQualifiedMHz = 1396.25;
    c.gpu.readinessEvidenceCount = 7;
    c.gpu.grantedStateTrust = {4, 1, GPUProbeTrustVerdict::trusted};
    c.updatedAt = dateFromReferenceSeconds(787'000'000.125);
    return c;
}

TEST(HardwareCapabilityCalibrationJSON, RoundTripKeepsEveryField) {
    const HardwareCapabilityCalibration c = learntCalibration();
    EXPECT_EQ(decodeJSONText<HardwareCapabilityCalibration>(encodeJSONText(c)), c);

    const Json json = c;
    // The date is written as a plain number on the same scale that dateFromReferenceSeconds takes,
    // with its fraction kept.
    EXPECT_DOUBLE_EQ(json.at("updatedAt").get<double>(), 787'000'000.125);
    EXPECT_EQ(json.at("gpu").at("grantedStateTrust").at("verdict"), "trusted");
    EXPECT_EQ(json.at("cpu").at("readinessEvidenceCount"), 4);
}

TEST(HardwareCapabilityCalibrationJSON, AbsentClocksAreLeftOut) {
    HardwareCapabilityCalibration c = learntCalibration();
    // Empties the optional clocks and sets the count to zero.
    c.cpu = {};
    c.gpu.observedLowActiveMHz.reset();
    c.gpu.learnedHighQualifiedMHz.reset();
    const Json json = c;
    // Comparing the whole object also rules out clocks written as null. The zero count is still
    // written, because the decoder refuses a cpu part without it.
    EXPECT_EQ(json.at("cpu"), Json::parse(R"({"readinessEvidenceCount": 0})"));
    EXPECT_FALSE(json.at("gpu").contains("observedLowActiveMHz"));
    EXPECT_FALSE(json.at("gpu").contains("learnedHighQualifiedMHz"));
    EXPECT_EQ(json.get<HardwareCapabilityCalibration>(), c);
}

TEST(HardwareCapabilityCalibrationJSON, GPUPartReadsTolerantly) {
    // An empty object must give exactly what default construction gives.
    const auto gpu = parseJSON("{}").get<GPUClockCapabilityCalibration>();
    EXPECT_EQ(gpu, GPUClockCapabilityCalibration{});

    const auto partial =
        parseJSON(R"({"hardwareMaxFreqMHz": 1398, "learnedHighQualifiedMHz": 1390})")
            .get<GPUClockCapabilityCalibration>();
    // Whole JSON numbers are accepted for clocks that can also hold fractions.
    EXPECT_EQ(partial.hardwareMaxFreqMHz, 1398);
    EXPECT_EQ(partial.learnedHighQualifiedMHz, 1390);
    EXPECT_EQ(partial.readinessEvidenceCount, 0);
    EXPECT_EQ(partial.grantedStateTrust, GPUGrantedStateTrustCalibration{});
}

TEST(HardwareCapabilityCalibrationJSON, StrictPartsRefuseMissingOrBadValues) {
    const Json good = learntCalibration();
    // Each entry is a copy of the good record with a single damage, so the exception can only come
    // from that damage.
    std::vector<std::pair<const char*, Json>> broken;
    // The gpu key itself is required here, although the object under it may be empty.
    for (const char* key : {"sourceSignature", "modelIdentifier", "cpu", "gpu", "updatedAt"}) {
        Json j = good;
        j.erase(key);
        broken.emplace_back(key, j);
    }
    Json cpuWithoutEvidence = good;
    cpuWithoutEvidence["cpu"].erase("readinessEvidenceCount");
    broken.emplace_back("cpu.readinessEvidenceCount", cpuWithoutEvidence);
    Json fractionalEvidence = good;
    // A count must be whole: 2.5 is refused, not cut to 2.
    fractionalEvidence["cpu"]["readinessEvidenceCount"] = 2.5;
    broken.emplace_back("fractional evidence", fractionalEvidence);
    Json unknownVerdict = good;
    // The verdict text is matched with its letter case; "trusted" is the accepted form.
    unknownVerdict["gpu"]["grantedStateTrust"]["verdict"] = "Trusted";
    broken.emplace_back("verdict text", unknownVerdict);
    Json trustWithoutVerdict = good;
    // The trust object may be absent as a whole, but once it is there its own keys are needed.
    trustWithoutVerdict["gpu"]["grantedStateTrust"].erase("verdict");
    broken.emplace_back("trust without verdict", trustWithoutVerdict);
    Json trustWithoutCount = good;
    trustWithoutCount["gpu"]["grantedStateTrust"].erase("coherentObservationCount");
    broken.emplace_back("trust without count", trustWithoutCount);
    Json textTable = good;
    textTable["gpu"]["frequencyTableMHz"] = Json::array({"fast"});
    broken.emplace_back("table of texts", textTable);

    for (const auto& [label, json] : broken) {
        EXPECT_THROW((void)json.get<HardwareCapabilityCalibration>(), JSONDecodingError) << label;
    }
}

TEST(HardwareCapabilityCalibrationJSON, NonFiniteClockFailsToEncode) {
    HardwareCapabilityCalibration c = learntCalibration();
    // JSON has no notation for infinity or NaN, so encoding has to fail.
    c.gpu.learnedHighQualifiedMHz = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)encodeJSONText(c), JSONEncodingError);
    // Starts again from a finite record; otherwise the infinity set above would cause the second
    // exception and the table would go untested.
    c = learntCalibration();
    c.gpu.frequencyTableMHz.push_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW((void)encodeJSONText(c), JSONEncodingError);
}

TEST(HardwareCapabilityCalibration, EqualityIsFieldByField) {
    const HardwareCapabilityCalibration a = learntCalibration();
    HardwareCapabilityCalibration b = a;
    EXPECT_EQ(a, b);
    b.gpu.frequencyTableMHz.pop_back();
    EXPECT_NE(a, b);
    b = a;
    b.cpu.observedLowActiveMHz.reset();
    EXPECT_NE(a, b);
    b = a;
    // Doubles near 787'000'000 lie about 1.2e-7 apart, so a microsecond is still a visible
    // difference in seconds held as a double.
    b.updatedAt += Seconds(1e-6);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ordax
