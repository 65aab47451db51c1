/*
 * Checks the public write calls of PersistentStore, which hand over to protected methods that a
 * store overrides. A write without an authority derives it from the control mode, and a write with
 * one passes it on. RecordingStore keeps what arrives for comparison.
 */
#include <gtest/gtest.h>

#include "shared/Protocols.hpp"

namespace ordax {
namespace {

// Records what reaches the implementation so the convenience forms can be checked.
class RecordingStore final : public PersistentStore {
  public:
    // Same type as the test's table of cases, so a single comparison covers number, order and
    // values of the writes.
    std::vector<std::pair<ControlMode, ControlAuthorityState>> samples;
    std::vector<std::pair<ControlMode, ControlAuthorityState>> controlEvents;
    std::vector<RuntimeEvent> runtimeEvents;

  protected:
    // Declared noexcept, so an exception from growing the list would end the process instead of
    // reaching the test.
    void storeSample(const TelemetrySample&, ControlMode mode,
                     ControlAuthorityState authority) noexcept override {
        samples.emplace_back(mode, authority);
    }
    void storeControlEvent(const ControlDecision& decision, std::optional<std::int64_t>,
                           const std::vector<ControlEventFlag>&,
                           const std::optional<DecisionAttribution>&,
                           ControlAuthorityState authority) noexcept override {
        controlEvents.emplace_back(decision.mode, authority);
    }
    void storeRuntimeEvent(const RuntimeEvent& event) noexcept override {
        runtimeEvents.push_back(event);
    }
};

TEST(PersistentStore, ConvenienceWritesDeriveAuthorityFromTheMode) {
    // quietHybrid leaves the authority with the system although it is not systemAuto; quiet and
    // performance give it to ordax.
    const std::vector<std::pair<ControlMode, ControlAuthorityState>> cases = {
        {ControlMode::systemAuto, ControlAuthorityState::system},
        {ControlMode::quietHybrid, ControlAuthorityState::system},
        {ControlMode::quiet, ControlAuthorityState::ordax},
        {ControlMode::performance, ControlAuthorityState::ordax},
    };
    RecordingStore store;
    // The calls go through the interface type, as they would from a caller that does not know the
    // concrete store.
    PersistentStore& asProtocol = store;
    for (const auto& [mode, authority] : cases) {
        asProtocol.writeSample(TelemetrySample{}, mode);
        ControlDecision decision;
        decision.mode = mode;
        asProtocol.writeControlEvent(decision, 7, {}, std::nullopt);
    }
    EXPECT_EQ(store.samples, cases);
    EXPECT_EQ(store.controlEvents, cases);

    // The explicit forms pass the caller's authority through unchanged.
    asProtocol.writeSample(TelemetrySample{}, ControlMode::quiet, ControlAuthorityState::system);
    // Quiet alone would derive ordax, so finding system here shows that the given value was not
    // overwritten.
    EXPECT_EQ(store.samples.back().second, ControlAuthorityState::system);
    ControlDecision decision;
    decision.mode = ControlMode::systemAuto;
    asProtocol.writeControlEvent(decision, std::nullopt, {}, std::nullopt,
                                 ControlAuthorityState::ordax);
    // The opposite contradiction: systemAuto alone would derive system.
    EXPECT_EQ(store.controlEvents.back().second, ControlAuthorityState::ordax);
}

}  // namespace
}  // namespace ordax
