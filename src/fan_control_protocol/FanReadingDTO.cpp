/*
 * Copies a fan reading between FanLimits and a keyed archive, field by field, without conversion
 * or range checks. The key texts of the encoding and decoding halves must stay alike, since a key
 * that is not found gives a default and no error.
 */
#include "fan_control_protocol/FanReadingDTO.hpp"

namespace ordax {

FanReadingDTO::FanReadingDTO(const FanLimits& fan)
    : fanID(fan.fanID),
      minRPM(fan.minRPM),
      maxRPM(fan.maxRPM),
      currentRPM(fan.currentRPM),
      targetRPM(fan.targetRPM),
      supportsManual(fan.supportsManual) {}

FanLimits FanReadingDTO::toModel() const {
    // The values go in by position, and four doubles stand side by side: a swapped pair would
    // still compile.
    return FanLimits{fanID, minRPM, maxRPM, currentRPM, targetRPM, supportsManual};
}

void FanReadingDTO::encode(platform::xpc::KeyedArchiver& archiver) const {
    archiver.encodeInt64("fanID", fanID);
    archiver.encodeDouble("minRPM", minRPM);
    archiver.encodeDouble("maxRPM", maxRPM);
    archiver.encodeDouble("currentRPM", currentRPM);
    archiver.encodeDouble("targetRPM", targetRPM);
    archiver.encodeBool("supportsManual", supportsManual);
}

std::shared_ptr<const FanReadingDTO> FanReadingDTO::decode(
    const platform::xpc::KeyedUnarchiver& unarchiver) {
    auto dto = std::make_shared<FanReadingDTO>();
    dto->fanID = unarchiver.decodeInt64("fanID");
    dto->minRPM = unarchiver.decodeDouble("minRPM");
    dto->maxRPM = unarchiver.decodeDouble("maxRPM");
    dto->currentRPM = unarchiver.decodeDouble("currentRPM");
    dto->targetRPM = unarchiver.decodeDouble("targetRPM");
    dto->supportsManual = unarchiver.decodeBool("supportsManual");
    return dto;
}

}  // namespace ordax
